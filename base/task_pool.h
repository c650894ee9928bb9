// A fixed pool of worker threads that runs posted tasks: the async run time of the commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

} // namespace lm
