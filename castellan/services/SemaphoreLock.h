// A POSIX semaphore of count 1 used as a lock: taken on construction (again
// after a signal interrupts the wait), given back when the scope ends.
#pragma once

#include <semaphore.h>

#include <cerrno>

class SemaphoreLock {
 public:
  explicit SemaphoreLock(sem_t& sem) : _sem(sem) {
    while (sem_wait(&_sem) != 0 && errno == EINTR) {
    }
  }
  ~SemaphoreLock() { sem_post(&_sem); }
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

 private:
  sem_t& _sem;
};
