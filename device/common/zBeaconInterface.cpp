#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

#include "corvantis/qTrace.h"

namespace {

// Recursive, so that the holder may read the settings.
std::recursive_mutex sLock;

// The saved setting; read and written only with sLock held.
std::string& sBackup() {
  static std::string* backup = [] {
    auto* s = new std::string();
    s->reserve(100);
    return s;
  }();
  return *backup;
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
    return 0;
  }
  sLock.lock();
  if (backup) sBackup() = sCurrent();
  zsys_set_interface(text);
  return 1;
}

}  // namespace

int zBeaconInterface_setAndLock(const char* text) { return sSetAndLock(text, false); }

int zBeaconInterface_backupSetAndLock(const char* text) { return sSetAndLock(text, true); }

void zBeaconInterface_unlock() { sLock.unlock(); }

void zBeaconInterface_restoreAndUnlock() {
  zsys_set_interface(sBackup().c_str());
  sLock.unlock();
}

std::string zBeaconInterface_get() {
  std::lock_guard<std::recursive_mutex> guard(sLock);
  return sCurrent();
}

std::string zBeaconInterface_getAndLock() {
  sLock.lock();
  return sCurrent();
}

std::string zBeaconInterface_getBackup() {
  std::lock_guard<std::recursive_mutex> guard(sLock);
  return sBackup();
}
