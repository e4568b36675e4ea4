// Joinable POSIX threads.
#include "qThread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

qThread* qThread_Create(qThreadProc procedure, void* argument) {
  if (procedure == nullptr) return nullptr;
  // The handle comes from calloc, and both qThread_Destroy and qThread_Detach release it with
  // std::free, so it must never be deleted.
  auto* handle = static_cast<qThread*>(std::calloc(1, sizeof(qThread)));
  if (handle == nullptr) return nullptr;
  if (pthread_create(&handle->thread, nullptr, procedure, argument) != 0) {
    std::free(handle);
    return nullptr;
  }
  return handle;
}

int qThread_Destroy(qThread** handlePtr) {
  if (handlePtr == nullptr || *handlePtr == nullptr) return EINVAL;
  qThread* handle = *handlePtr;
  *handlePtr = nullptr;
  int rc = pthread_join(handle->thread, nullptr);
  // A thread that cannot join itself is detached so that its resources are still released.
  if (rc == EDEADLK) pthread_detach(handle->thread);
  std::free(handle);
  return rc;
}

int qThread_Detach(qThread** handlePtr) {
  if (handlePtr == nullptr || *handlePtr == nullptr) return EINVAL;
  qThread* handle = *handlePtr;
  *handlePtr = nullptr;
  int rc = pthread_detach(handle->thread);
  // The handle is freed even when pthread_detach fails.
  std::free(handle);
  return rc;
}

