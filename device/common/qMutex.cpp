// Named POSIX mutex with qErr results.
#include "qMutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Names of sizeof(name) characters or longer are refused, so the strcpy at the end always fits
// with its terminator; calloc zeroes the record, so a null name leaves an empty identifier.
qMutex* qMutex_Create(const char* name) {
  if (name != nullptr && std::strlen(name) >= sizeof(qMutex::name)) return nullptr;
  auto* mutex = static_cast<qMutex*>(std::calloc(1, sizeof(qMutex)));
  if (mutex == nullptr) return nullptr;
  // Error checking: relocking by the owner and unlocking by another thread are reported
  // instead of deadlocking or corrupting the lock.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  // The attribute object is destroyed whether or not init succeeded; on failure the record is
  // freed and null is returned.
  int rc = pthread_mutex_init(&mutex->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    std::free(mutex);
    return nullptr;
  }
  if (name != nullptr) std::strcpy(mutex->name, name);
  return mutex;
}

const char* qMutex_Identifier(qMutex* mutex) { return mutex != nullptr ? mutex->name : ""; }

qErr qMutex_Lock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  // EDEADLK comes from the error-checking type when the owning thread locks again, and is reported
  // as qErrDuplicate.
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return qErrNone;
    case EINVAL: return qErrParam;
    case EDEADLK: return qErrDuplicate;
    default: return qErrUnknown;
  }
}

qErr qMutex_TryLock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return qErrNone;
    case EBUSY: return qErrBusy;
    case EINVAL: return qErrParam;
    default: return qErrUnknown;
  }
}

qErr qMutex_Unlock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return qErrNone;
    // EPERM means the calling thread does not hold the lock.
    case EPERM: return qErrPermission;
    case EINVAL: return qErrParam;
    default: return qErrUnknown;
  }
}

qErr qMutex_Destroy(qMutex** mutexPtr) {
  if (mutexPtr == nullptr || *mutexPtr == nullptr) return qErrParam;
  // The caller's pointer is cleared and the record freed even when destroy fails, for example
  // qErrBusy on a locked mutex, so the pointer never dangles.
  qMutex* mutex = *mutexPtr;
  *mutexPtr = nullptr;
  qErr err;
  switch (pthread_mutex_destroy(&mutex->mutex)) {
    case 0: err = qErrNone; break;
    case EAGAIN: err = qErrResource; break;
    case EBUSY: err = qErrBusy; break;
    case EINVAL: err = qErrParam; break;
    default: err = qErrUnknown; break;
  }
  std::free(mutex);
  return err;
}
