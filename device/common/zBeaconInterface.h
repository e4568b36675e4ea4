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
