/*
 * Lists the host's IPv4 interface addresses through czmq's interface list, and turns such an
 * address back into dotted text with inet_ntop.
 */
#include "qDiscoveryInterfaces.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

size_t qDiscovery_GetIPv4Interfaces(uint32_t* array, size_t max) {
  if (array == nullptr || max == 0) return 0;
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  size_t count = 0;
  for (const char* name = ziflist_first(list); name != nullptr && count < max; name = ziflist_next(list)) {
    const char* text = ziflist_address(list);
    in_addr address;
    // Entries whose address text does not parse as IPv4 are skipped and take no slot in array.
    if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) array[count++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return count;
}

size_t qDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  // INET_ADDRSTRLEN is 16: the longest dotted address plus its terminator.
  if (buffer == nullptr || size < INET_ADDRSTRLEN) return 0;
  std::memset(buffer, 0, size);
  in_addr a;
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  return std::strlen(buffer);
}
