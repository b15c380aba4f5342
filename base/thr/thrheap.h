// A per-thread object kept on the heap rather than in thread-local storage:
// the platform puts the thread-local storage of every loaded object on each
// new thread's stack, so large per-thread buffers there cost every thread.
#pragma once

#include <new>

// The calling thread's T, value-initialised on first use and freed when
// the thread ends; null when no memory is left. One object per type T.
// The pointer is plain data, so exit handlers that run after the freeing
// still get an object (which is then not freed).
template <typename T> T *ThrHeapObject() {
  static thread_local T *object = nullptr;
  struct Reaper {
    ~Reaper() {
      delete object;
      object = nullptr;
    }
  };
  if (object == nullptr) {
    static thread_local Reaper reaper; // the first pass registers the freeing
    object = new (std::nothrow) T();
  }
  return object;
}
