#include "base/task_pool.h"

#include <exception>

#include "base/log.h"

namespace lm {

TaskPool::TaskPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { worker_loop(); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Nothing may unwind out of a thread entry.
    try {
      task();
    } catch (const std::exception& e) {
      log::error("loamstead_app_lib", {{"message", "task failed"}, {"error", e.what()}});
    } catch (...) {
      log::error("loamstead_app_lib", {{"message", "task failed"}, {"error", "unknown exception"}});
    }
  }
}

} // namespace lm
