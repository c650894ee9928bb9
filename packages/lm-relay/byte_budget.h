// A bound on the bytes in flight between two threads: a producer takes bytes before it hands
// something on and waits while the budget is spent; the consumer gives them back once it is done
// with it. The relay bounds what waits between a tool's pipes and the relay socket with these.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace lm::relay {

// Thread rule: any thread.
class ByteBudget {
public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes, waiting while they do not fit (something larger than the whole budget waits
  // until nothing else is held). False, taking nothing, once the budget is closed or when `stop`
  // says so; `stop` is asked before waiting and then at least every `look`.
  bool acquire(std::size_t n, const std::function<bool()>& stop = {},
               std::chrono::milliseconds look = std::chrono::milliseconds(100)) {
    std::unique_lock guard(lock_);
    for (;;) {
      if (closed_) return false;
      if (held_ == 0 || n <= capacity_ - std::min(capacity_, held_)) {
        held_ += n;
        return true;
      }
      if (stop && stop()) return false;
      freed_.wait_for(guard, look);
    }
  }

  void release(std::size_t n) {
    {
      std::lock_guard guard(lock_);
      held_ -= std::min(held_, n);
    }
    freed_.notify_all();
  }

  // Wakes every waiter; every acquire from now on fails.
  void close() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
    }
    freed_.notify_all();
  }

  std::size_t held() const {
    std::lock_guard guard(lock_);
    return held_;
  }
  std::size_t capacity() const { return capacity_; }

private:
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  bool closed_ = false;
};

// Bytes taken from a budget, given back when the hold and all its copies have gone. Empty by
// default.
class BudgetHold {
public:
  BudgetHold() = default;
  BudgetHold(std::shared_ptr<ByteBudget> budget, std::size_t bytes)
      : held_(std::make_shared<Held>(std::move(budget), bytes)) {}

  void reset() { held_.reset(); }

private:
  struct Held {
    Held(std::shared_ptr<ByteBudget> b, std::size_t n) : budget(std::move(b)), bytes(n) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (budget) budget->release(bytes);
    }
    std::shared_ptr<ByteBudget> budget;
    std::size_t bytes;
  };
  std::shared_ptr<Held> held_;
};

} // namespace lm::relay
