// Joinable POSIX threads.
#pragma once

#include <pthread.h>

#include "corvantis/qErr.h"

typedef void* (*qThreadProc)(void* argument);

struct qThread {
  pthread_t thread;
};

// The caller owns the returned handle and joins it with qThread_Destroy. Null on failure.
qThread* qThread_Create(qThreadProc procedure, void* argument);
// Joins the thread, frees the handle, clears *handle; returns the join error number (0 on success).
int qThread_Destroy(qThread** handle);
// Lets the thread end on its own without being joined; frees the handle, clears the pointer.
// Returns the system's error number (0 on success).
int qThread_Detach(qThread** handle);
