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

namespace {

void run_contained(const std::function<void()>& task) {
  // Nothing may unwind out of a thread entry.
  try {
    task();
  } catch (const std::exception& e) {
    log::error("loamstead_app_lib", {{"message", "task failed"}, {"error", e.what()}});
  } catch (...) {
    log::error("loamstead_app_lib", {{"message", "task failed"}, {"error", "unknown exception"}});
  }
}

} // namespace

SerialQueue::SerialQueue(TaskPool& pool) : pool_(pool) {}

void SerialQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    schedule = !state_->scheduled;
    state_->scheduled = true;
  }
  if (schedule) pool_.post([&pool = pool_, state = state_] { run_next(pool, state); });
}

void SerialQueue::run_next(TaskPool& pool, const std::shared_ptr<State>& state) {
  std::function<void()> task;
  {
    std::lock_guard lock(state->mutex);
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
  run_contained(task);
  task = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      state->scheduled = false;
      return;
    }
  }
  pool.post([&pool, state] { run_next(pool, state); });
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
    run_contained(task);
  }
}

} // namespace lm
