/*
 * Asks a module, through a link, for one integer option of the system entity and waits for the
 * matching reply. linkGetSystemInt builds the request with systemGetRequest and puts it on the
 * link. It then hands a reply template from systemReply to qLink_AwaitFirst, whose filter
 * matchUeiReply compares each incoming packet against that template.
 */
#include "support/device/LinkUei.h"

#include "corvantis/qLink.h"

namespace testsupport {

namespace {
constexpr uint8_t kSystemEntity = 3;
}

qPacket* systemGetRequest(uint8_t address, uint8_t option) {
  uei request{};
  request.module = address;
  request.command = kSystemEntity;
  request.option = uint8_t(kUEIOptionGet | option);
  request.specifier = kUEISpecifierHost;
  request.type = ueiTypeVoid;
  return qUEI_CreatePacket(&request);
}

uei systemReply(uint8_t address, uint8_t option) {
  uei reply{};
  reply.module = address;
  reply.command = kSystemEntity;
  reply.option = option;  // a get is answered with the bare option code
  return reply;
}

uint8_t matchUeiReply(const qPacket* packet, const void* ref) {
  // ref is const, so the template is copied before qUEI_MatchReply fills it; a match seen by the
  // filter leaves the caller's template unchanged.
  uei expected = *static_cast<const uei*>(ref);
  return qUEI_MatchReply(packet, &expected) ? 1 : 0;
}

bool linkGetSystemInt(uint32_t id, uint8_t address, uint8_t option, uint32_t* value, uint32_t timeoutMs) {
  qPacket* request = systemGetRequest(address, option);
  if (request == nullptr) return false;
  qErr err = qLink_PutPacket(id, request);
  // The request is destroyed right after the put, whether or not the put succeeded.
  qPacket_Destroy(&request);
  if (err != qErrNone) return false;
  uei reply = systemReply(address, option);
  qPacket* answer = qLink_AwaitFirst(id, matchUeiReply, &reply, timeoutMs);
  if (answer == nullptr) return false;
  // The match is repeated on the local template to fill in its type and value; a reply that is not
  // an int counts as failure and leaves *value untouched.
  bool ok = qUEI_MatchReply(answer, &reply) && reply.type == ueiTypeInt;
  qPacket_Destroy(&answer);
  if (ok) *value = reply.value.intValue;
  return ok;
}

}  // namespace testsupport
