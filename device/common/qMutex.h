// Named POSIX mutex with qErr results.
#pragma once

#include <pthread.h>

#include "corvantis/qErr.h"

struct qMutex {
  pthread_mutex_t mutex;
  char name[256];
};

// The caller owns the returned mutex and frees it with qMutex_Destroy. Null for a name of 256+ characters.
qMutex* qMutex_Create(const char* name);
const char* qMutex_Identifier(qMutex* mutex);
qErr qMutex_Lock(qMutex* mutex);
qErr qMutex_TryLock(qMutex* mutex);
qErr qMutex_Unlock(qMutex* mutex);
qErr qMutex_Destroy(qMutex** mutex);
