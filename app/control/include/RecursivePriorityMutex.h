// A recursive mutex with priority inheritance, so the GUI thread waiting for
// the device map never waits behind a lower-priority holder. Meets the
// Lockable requirements: use it with std::lock_guard or std::unique_lock.
#pragma once

#include <pthread.h>

class RecursivePriorityMutex {
 public:
  RecursivePriorityMutex();
  ~RecursivePriorityMutex();
  RecursivePriorityMutex(const RecursivePriorityMutex &) = delete;
  RecursivePriorityMutex &operator=(const RecursivePriorityMutex &) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};
