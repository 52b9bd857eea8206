/*
 * Wraps a pthread mutex that its holder may lock again and that lends the holder the priority of a
 * more urgent waiting thread. Its lock, try_lock and unlock let std::lock_guard work with it, and
 * each successful lock needs its own unlock.
 */
#include "RecursivePriorityMutex.h"

#include <system_error>

RecursivePriorityMutex::RecursivePriorityMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  const int rc = pthread_mutex_init(&mutex_, &attr);
  // Destroyed before the check so that the throwing path releases the attributes too; an
  // initialised mutex no longer needs them.
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_mutex_init");
  }
}

RecursivePriorityMutex::~RecursivePriorityMutex() {
  pthread_mutex_destroy(&mutex_);
}

void RecursivePriorityMutex::lock() {
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_mutex_lock");
  }
}

bool RecursivePriorityMutex::try_lock() {
  return pthread_mutex_trylock(&mutex_) == 0;
}

void RecursivePriorityMutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}
