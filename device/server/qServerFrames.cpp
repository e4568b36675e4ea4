#include "qServerFrames.h"

#include "corvantis/qTrace.h"
#include "corvantis/qUEI.h"

zframe_t* _qPacket_To_zFrame(const qPacket* packet) {
  uint8_t wire[kPacketMaxWire];
  size_t n = 0;
  if (qPacket_GetBytes(packet, wire, sizeof wire, &n) != qErrNone) return nullptr;
  return zframe_new(wire, n);
}

qPacket* _zFrame_To_qPacket(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < 2 || size > kPacketMaxWire) {
    qTrace(kTraceServer, "Bad content packet: dSize: %d\n", static_cast<int>(size));
    return nullptr;
  }
  // A length byte that claims more data than the frame carries is refused: the packet would
  // be made of bytes past the frame.
  if (bytes[1] > size - 2) {
    qTrace(kTraceServer, "Bad content packet: length %d in %d bytes\n", bytes[1], static_cast<int>(size));
    return nullptr;
  }
  // Address 0 never starts a packet: on the module's byte stream it would put the module out
  // of step with every packet after it.
  if (bytes[0] == 0) {
    qTrace(kTraceServer, "Bad content packet: address 0\n");
    return nullptr;
  }
  return qPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

qPacket* _zFrame_To_qPacket(zframe_t* frame) {
  if (frame == nullptr) return nullptr;
  return _zFrame_To_qPacket(zframe_data(frame), zframe_size(frame));
}

bool _doesPacketContinue(const qPacket* packet) {
  return qUEI_isUEIPayload(packet) && packet->dataSize > 0 && qUEI_getBytesFullPacket(packet) &&
         qUEI_getBytesContinue(packet) != 0;
}

bool _isResponseRequired(const qPacket* packet, ResponseTest test) {
  if (!qVALIDPACKET(packet) || packet->address == kServerRouteAddress) return false;
  if (test == ResponseTest::Strict && _doesPacketContinue(packet)) return false;
  return true;
}

bool _isBlacklistedPacket(const qPacket* packet) {
  return qVALIDPACKET(packet) && packet->address == kServerRouteAddress && packet->dataSize == 1;
}
