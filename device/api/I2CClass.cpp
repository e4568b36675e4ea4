/*
 * Gives an I2C bus of a module through raw packets of command kCommand whose data starts with the
 * entity index. A reply is matched by the leading bytes of its request, and reply byte 4 is a
 * status whose high bit marks failure and whose low seven bits hold the error. The bus speed is
 * kept here and sent with every read and write.
 */
#include "corvantis/I2CClass.h"

#include <cstring>

namespace Quorvan {
namespace Corvantis {

namespace {
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kPullup = 1;

// Status 0x85 gives qErr(5); 0x80 with no code gives qErrIO.
qErr statusOf(uint8_t status) {
  if ((status & kStatusFailed) == 0) return qErrNone;
  uint8_t code = status & 0x7F;
  return code != 0 ? qErr(code) : qErrIO;
}
}  // namespace

I2CClass::~I2CClass() = default;

qErr I2CClass::setSpeed(uint8_t s) {
  // Speeds 0 to 3 are accepted; the value is only sent with the next read or write.
  if (s > 3) return qErrParam;
  speed = s;
  return qErrNone;
}

qErr I2CClass::getSpeed(uint8_t* s) const {
  if (s == nullptr) return qErrParam;
  *s = speed;
  return qErrNone;
}

// request[0] is the command; the reply must begin with its first matchSize bytes and hold more
// than 4 data bytes.
qErr I2CClass::transfer(const uint8_t* request, uint8_t requestSize, uint8_t matchSize, uint8_t* reply,
                        uint8_t* replySize) {
  if (getModule() == nullptr) return qErrResource;
  // request[0] goes as the packet command, so requestSize must be at least 1 and the data is the
  // remaining requestSize - 1 bytes.
  qErr err = sendPacket(request[0], uint8_t(requestSize - 1), request + 1);
  if (err != qErrNone) return err;
  *replySize = matchSize;
  err = receivePacket(request, replySize, reply);
  if (err != qErrNone) return err;
  return *replySize > 4 ? qErrNone : qErrPacket;
}

qErr I2CClass::read(uint8_t address, uint8_t size, uint8_t* buffer) {
  if (size > kMaxTransfer) return qErrSize;
  if (buffer == nullptr && size > 0) return qErrParam;
  // address | 1 sets the I2C read bit; the match is command, index and that address.
  const uint8_t request[] = {kCommand, getIndex(), uint8_t(address | 1), size, speed};
  uint8_t reply[kPacketMaxData];
  uint8_t n = 0;
  qErr err = transfer(request, sizeof request, 3, reply, &n);
  if (err != qErrNone) return err;
  err = statusOf(reply[4]);
  if (err != qErrNone) return err;
  // data byte 3 is the count read; the bytes follow from data byte 5.
  uint8_t count = reply[3];
  // The reply must report exactly the bytes asked for and must hold them after its five header
  // bytes.
  if (count != size || count > n - 5) return qErrSize;
  if (count > 0) std::memcpy(buffer, reply + 5, count);
  return qErrNone;
}

qErr I2CClass::write(uint8_t address, uint8_t size, const uint8_t* data) {
  if (size > kMaxTransfer) return qErrSize;
  if (data == nullptr && size > 0) return qErrParam;
  // Command at byte 0 so that request + 1 is the data: index, address, size, speed and then the
  // bytes to write.
  uint8_t request[kPacketMaxData] = {kCommand, getIndex(), address, size, speed};
  if (size > 0) std::memcpy(request + 5, data, size);
  // The reply must begin with these four bytes, so its byte 3 has to be 0.
  const uint8_t match[] = {kCommand, getIndex(), address, 0};
  if (getModule() == nullptr) return qErrResource;
  qErr err = sendPacket(kCommand, uint8_t(4 + size), request + 1);
  if (err != qErrNone) return err;
  uint8_t reply[kPacketMaxData];
  uint8_t n = sizeof match;
  err = receivePacket(match, &n, reply);
  if (err != qErrNone) return err;
  if (n <= 4) return qErrPacket;
  return statusOf(reply[4]);
}

qErr I2CClass::setPullup(bool enable) {
  // The fourth byte switches the pull-up on with 1 and off with 0.
  const uint8_t request[] = {kCommand, getIndex(), kPullup, uint8_t(enable ? 1 : 0)};
  uint8_t reply[kPacketMaxData];
  uint8_t n = 0;
  qErr err = transfer(request, sizeof request, 3, reply, &n);
  if (err != qErrNone) return err;
  return statusOf(reply[4]);
}

}  // namespace Corvantis
}  // namespace Quorvan
