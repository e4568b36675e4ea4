/*
 * Keeps the messaging library's process-wide beacon interface setting under one recursive lock,
 * kept in the standard library context, so a caller can set the interface and build its beacon
 * before another thread changes it. The set calls check the text, then take the lock and return
 * with it still held. It is released by zBeaconInterface_unlock, or by
 * zBeaconInterface_restoreAndUnlock after the backup form, which first saved the current setting.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>
#include <string>

#include "corvantis/qTrace.h"
#include "qLibraryContext.h"

struct qBeaconState {
  std::recursive_mutex lock;  // recursive, so that the holder may read the settings
  std::string backup;         // the saved setting; read and written only with lock held
};

namespace {

qBeaconState& sState() {
  return qLibraryContext::standard().beacon.get([] { return new qBeaconState; });
}

bool sValid(const char* text) {
  if (text == nullptr) return false;
  if (text[0] == '\0' || std::strcmp(text, "*") == 0) return true;
  in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

std::string sCurrent() {
  const char* text = zsys_interface();
  return text != nullptr ? std::string(text) : std::string();
}

int sSetAndLock(const char* text, bool backup) {
  if (!sValid(text)) {
    qTrace(kTraceBeacon, "beacon interface: refused \"%s\"\n", text != nullptr ? text : "(null)");
    // Refused text returns before the lock is taken, so the caller must not unlock.
    return 0;
  }
  qBeaconState& state = sState();
  state.lock.lock();
  if (backup) state.backup = sCurrent();
  zsys_set_interface(text);
  return 1;
}

}  // namespace

int zBeaconInterface_setAndLock(const char* text) { return sSetAndLock(text, false); }

int zBeaconInterface_backupSetAndLock(const char* text) { return sSetAndLock(text, true); }

void zBeaconInterface_unlock() { sState().lock.unlock(); }

void zBeaconInterface_restoreAndUnlock() {
  qBeaconState& state = sState();
  zsys_set_interface(state.backup.c_str());
  state.lock.unlock();
}

std::string zBeaconInterface_get() {
  std::lock_guard<std::recursive_mutex> guard(sState().lock);
  return sCurrent();
}

std::string zBeaconInterface_getAndLock() {
  sState().lock.lock();
  return sCurrent();
}

std::string zBeaconInterface_getBackup() {
  std::lock_guard<std::recursive_mutex> guard(sState().lock);
  return sState().backup;
}
