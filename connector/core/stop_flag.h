// The flag that ends an agent: clear at creation, set once, never cleared.
//
// Thread-safety: every operation may be called from any thread at once. The
// window sets it from the UI thread while the agent thread waits on it;
// set() wakes every waiter at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vx {

class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Waits until the flag is set or `limit` has passed on the steady clock;
  // true when the flag is set.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace vx
