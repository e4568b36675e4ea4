/*
 * Builds the application core; a null server URL or store directory becomes an empty string, and
 * the UEI bytes choice is only stored.
 */
#include "updater/Updater.h"

Updater::Updater(const char* serverUrl, const char* storeDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl(serverUrl != nullptr ? serverUrl : ""),
      storeDirectory(storeDirectory != nullptr ? storeDirectory : ""),
      display(display) {}

Updater::~Updater() {}

void Updater::Set_UEIBytes_Load(bool enable) { ueiBytesLoad = enable; }
