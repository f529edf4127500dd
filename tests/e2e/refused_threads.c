/* Preloaded (LD_PRELOAD) into the updater by the start-up test of a staged updater that can
 * make no thread for its wait for the lock: while KV_REFUSE_THREADS is set, a thread whose last
 * flock found a lock held (LOCK_NB, EWOULDBLOCK) makes no thread until one of its flocks
 * succeeds. pthread_create fails with EAGAIN then, as it does when the system has no thread
 * left to give. Every other call, and every call while KV_REFUSE_THREADS is unset, is the
 * system's. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>

#include "preload_common.h"

static __thread int t_refused = 0;

static int refusing(void) {
  const char* on = getenv("KV_REFUSE_THREADS");
  return on && *on;
}

int flock(int fd, int operation) {
  const int result = NEXT(flock)(fd, operation);
  const int error = errno;
  if (refusing()) {
    if (result == 0)
      t_refused = 0;
    else if ((operation & LOCK_NB) && error == EWOULDBLOCK)
      t_refused = 1;
  }
  errno = error;
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (t_refused && refusing()) return EAGAIN;
  return NEXT(pthread_create)(thread, attr, start, arg);
}
