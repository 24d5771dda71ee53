// What the Fourier unit's threads share: values a thread publishes for others
// to read without a lock, and the lock its publishers take; private to the
// unit.
//
// The compilers' atomic builtins and a POSIX mutex, what std::atomic and
// std::mutex are made of: C++20's <atomic> and <mutex> take a third of a
// second each to parse, much of the smaller sources' compilation, and the
// unit's sources are compiled again and again, under every set of flags the
// tests try.
#ifndef MODIFREQ_PUBLISHED_H
#define MODIFREQ_PUBLISHED_H

#include <pthread.h>

// Each source its own copy, no name of it the library's.
namespace {

// *at as published: what the publishing thread wrote before publish() is
// visible once this reads the value it stored.
template <class T>
inline T readPublished(const T* at) {
    return __atomic_load_n(at, __ATOMIC_ACQUIRE);
}

template <class T>
inline void publish(T* at, T value) {
    __atomic_store_n(at, value, __ATOMIC_RELEASE);
}

// Holds the mutex for its lifetime.
class Lock {
  public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

}  // namespace

#endif
