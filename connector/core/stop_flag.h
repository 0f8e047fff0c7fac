// The flag that ends an agent (or a search, or the headless program): clear
// at creation, set once, never cleared. And the scope that lets it reach
// every network wait of a thread.
//
// Thread-safety: every operation of StopFlag may be called from any thread
// at once. The window sets it from the UI thread while the agent thread waits
// on it; set() wakes every waiter at once. A StopScope belongs to the thread
// that made it.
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

  // Waits until the flag is set, however long that takes.
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// While a StopScope lives, the network waits of its thread (HTTP exchanges,
// Kobra X sessions) watch `flag` and end within about a second once it is
// set, failing with StoppedError. A flag reaches every request of a cycle
// this way without being threaded through each gateway's operations. Scopes
// nest; the innermost counts, and a scope of nullptr shields a request that
// must run to its own bound (one already on its way to the printer).
class StopScope {
 public:
  explicit StopScope(const StopFlag* flag) : outer_(current_) { current_ = flag; }
  ~StopScope() { current_ = outer_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  // The flag the calling thread's waits watch; nullptr when none.
  static const StopFlag* current() { return current_; }
  // True when the calling thread's flag is set.
  static bool stopping() { return current_ != nullptr && current_->is_set(); }

 private:
  const StopFlag* outer_;
  static inline thread_local const StopFlag* current_ = nullptr;
};

}  // namespace vx
