// Link: the packet log file, one line per packet that passed the link.
#include "device/api/LinkImpl.h"
#include "device/common/qFile.h"
#include "corvantis/qLink.h"
#include "device/engine/qLogger.h"
#include "device/engine/qPacketLog.h"

namespace Quorvan {
namespace Corvantis {

namespace {
// Any entry fits (the log's length byte), so no entry can stay stuck in the ring.
constexpr uint32_t kEntryBytes = 256;
const uint8_t kStartMarker[] = "START";
}  // namespace

// Writes one entry as "<length> <direction> <bytes>\r\n"; false when the log is empty.
bool Link::impl::readDebugBuffer(::qFile* file, uint32_t number) {
  uint8_t direction = 0;
  uint8_t bytes[kEntryBytes];
  uint32_t n = sizeof bytes;
  if (qLink_PacketDebug_Read(number, &direction, &n, bytes) != qErrNone) return false;
  qFile_Printf(file, "%d %s ", static_cast<int>(n), direction == kPacketLogOut ? ">" : "<");
  for (uint32_t i = 0; i < n; ++i) {
    if (direction == kPacketLogMarker)
      qFile_Printf(file, "%c", bytes[i]);
    else
      qFile_Printf(file, "0x%X ", static_cast<unsigned>(bytes[i]));
  }
  qFile_Printf(file, "\r\n");
  return true;
}

qErr Link::enablePacketLog(const char* path) {
  uint32_t id = pImpl->linkId.load();
  if (id == 0) return qErrConfiguration;
  if (path == nullptr && pImpl->logger == nullptr) return qErrParam;
  qErr err = qLink_PacketDebug_Enable(id);
  if (err != qErrNone) return err;
  if (pImpl->logger == nullptr) {
    pImpl->logger = qLogger_Create(id, &impl::readDebugBuffer, path);
    if (pImpl->logger == nullptr) return qErrResource;
  }
  err = qLogger_Enable(pImpl->logger);
  if (err == qErrNone) err = qLink_PacketDebug_Write(id, kPacketLogMarker, sizeof kStartMarker, kStartMarker);
  return err;
}

qErr Link::disablePacketLog() {
  uint32_t id = pImpl->linkId.load();
  if (id == 0) return qErrConfiguration;
  qLink_PacketDebug_Disable(id);
  if (pImpl->logger != nullptr) return qLogger_Disable(pImpl->logger);
  return qErrNone;
}

}  // namespace Corvantis
}  // namespace Quorvan
