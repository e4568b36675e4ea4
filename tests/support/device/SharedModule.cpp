/*
 * Links to a module over TCP and shares it through a sharing server. start makes the device link
 * first, then the server and the client link over it; stop works only through the client link.
 */
#include "support/device/SharedModule.h"

#include "corvantis/qLink.h"
#include "device/engine/qLinkTable.h"
#include "device/server/qLinkShared.h"

namespace testsupport {

bool SharedModule::start(uint32_t serialNumber, uint16_t modulePort, uint8_t localOnly, uint32_t interfaceAddress,
                         uint32_t moduleAddress) {
  device_ = qLink_CreateTCPIP(serialNumber, moduleAddress, modulePort);
  if (device_ == 0) {
    error_ = "no device link to the module";
    return false;
  }
  address_ = interfaceAddress;
  // port_ and address_ are passed by pointer so the call can store into them; address_ is set
  // first so that it starts as the interface asked for.
  client_ = qLink_CreateServer(device_, &port_, &address_, localOnly);
  if (client_ == 0) {
    error_ = "qLink_CreateServer failed";
    qLink_Destroy(&device_);  // a failed share leaves the device link with its creator
    return false;
  }
  return true;
}

void SharedModule::stop() {
  if (client_ != 0) qLink_Destroy(&client_);
  // The device link is not destroyed here, only forgotten.
  device_ = 0;
}

qServer* SharedModule::server() const {
  qLinkEntry* entry = sLookupEntryByID(device_);
  return entry != nullptr ? entry->server : nullptr;
}

}  // namespace testsupport
