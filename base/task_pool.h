// A fixed pool of worker threads that runs posted tasks: the async run time of the commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lm {

class TaskPool {
public:
  // Starts `threads` workers (at least one).
  explicit TaskPool(std::size_t threads);
  // Finishes the queued tasks, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; any thread. A task that throws is contained (the pool logs and goes on); tasks
  // must answer their own callers.
  void post(std::function<void()> task);

private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Tasks that run one at a time, in the order they were posted, on a pool's workers: a task
// starts only once the one posted before it has ended, so what one task wrote the next one
// sees. Between two tasks the queue hands its worker back to the pool, so a long queue does not
// hold a worker from the pool's other tasks. Any thread may post; tasks still queued when the
// queue is destroyed run all the same (the pool finishes them).
class SerialQueue {
public:
  explicit SerialQueue(TaskPool& pool);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);

private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool scheduled = false; // a run of the next task is posted to the pool
  };
  static void run_next(TaskPool& pool, const std::shared_ptr<State>& state);

  TaskPool& pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace lm
