// A value built in place in static storage and never destroyed: for the objects that threads the
// process does not join may still use while it exits. Nothing heap-allocates the value itself, so
// it and whatever it owns stay reachable from static storage to the end (a leak checker that runs
// at exit sees no leak), and no exit-time destructor tears it down under those threads.
#pragma once

#include <new>
#include <utility>

namespace lm {

template <class T> class NeverDestroyed {
public:
  template <class... Args> explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  // Trivial on purpose: the value's own destructor never runs.
  ~NeverDestroyed() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace lm
