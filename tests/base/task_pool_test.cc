#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"

namespace lm {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, TasksRunOneAtATimeInTheirOrderWhileThePoolRunsOthers) {
  TaskPool pool(4);
  SerialQueue queue(pool);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first task holds the queue until the pool has run a task of its own meanwhile.
  queue.post([&] {
    running++;
    released.wait();
    running--;
    std::lock_guard lock(mutex);
    order.push_back(0);
  });
  for (int i = 1; i <= 200; ++i) {
    queue.post([&, i] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running--;
    });
  }
  std::promise<void> other;
  pool.post([&] { other.set_value(); });
  ASSERT_EQ(other.get_future().wait_for(5s), std::future_status::ready)
      << "a long task on the queue leaves the pool's other workers free";
  release.set_value();
  std::promise<void> last;
  queue.post([&] { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(order.size(), 201u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(most.load(), 1) << "never two tasks of the queue at once";
}

TEST(SerialQueue, ATaskThatThrowsDoesNotStopTheQueue) {
  TaskPool pool(2);
  SerialQueue queue(pool);
  queue.post([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  queue.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace lm
