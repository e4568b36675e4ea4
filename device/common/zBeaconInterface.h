// Lock around the messaging library's process-wide beacon interface setting: every user of a
// beacon sets the interface and makes (and configures) its beacon under this lock.
#pragma once

#include <string>

// Accept a dotted IPv4 address, "" (the first interface) or "*" (any); anything else returns 0
// without taking the lock. Otherwise lock, set the interface (the backup form saves the
// current setting first) and return 1.
int zBeaconInterface_setAndLock(const char* text);
int zBeaconInterface_backupSetAndLock(const char* text);
void zBeaconInterface_unlock();
// Sets the saved text back and unlocks.
void zBeaconInterface_restoreAndUnlock();
// The current setting and the saved one; the AndLock forms take the lock first (release it
// with zBeaconInterface_unlock).
std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
std::string zBeaconInterface_getBackup();

// Holds the lock with a setting of its own while it lives: the setting found is saved when it
// is made (zBeaconInterface_backupSetAndLock) and put back when it ends. held() is false, and
// nothing is locked, for a text that names no interface.
class zBeaconInterfaceScope {
 public:
  explicit zBeaconInterfaceScope(const char* text) : held_(zBeaconInterface_backupSetAndLock(text) != 0) {}
  ~zBeaconInterfaceScope() {
    if (held_) zBeaconInterface_restoreAndUnlock();
  }
  zBeaconInterfaceScope(const zBeaconInterfaceScope&) = delete;
  zBeaconInterfaceScope& operator=(const zBeaconInterfaceScope&) = delete;

  bool held() const { return held_; }

 private:
  bool held_;
};
