// A per-thread object kept on the heap rather than in thread-local storage:
// the platform puts the thread-local storage of every loaded object on each
// new thread's stack, so large per-thread buffers there cost every thread.
#pragma once

#include <memory>
#include <new>

// The calling thread's T, value-initialised on first use and freed when
// the thread ends; null when no memory is left. One object per type T.
template <typename T> T *ThrHeapObject() {
  thread_local std::unique_ptr<T> object;
  if (object == nullptr)
    object.reset(new (std::nothrow) T());
  return object.get();
}
