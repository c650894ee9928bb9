// An unbounded multi-producer, single-consumer channel: senders never block; the receiver waits
// with a time-out and learns when every sender is gone; a send after the receiver is gone fails.
// A channel made with a wake descriptor also signals an eventfd while values wait, so a receiver
// can poll it together with a socket.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lm::relay {

namespace internal {
template <class T> struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // An eventfd, readable while the queue holds values or no sender is left; -1: none.
  int wake_fd = -1;

  ChannelState() = default;
  explicit ChannelState(bool with_wake) {
    if (with_wake) wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  ~ChannelState() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Under the mutex.
  void signal() const {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n =
        ::write(wake_fd, &one, sizeof one); // only fails when already signalled
  }
  void clear_signal() const {
    if (wake_fd < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count); // EAGAIN when not signalled
  }
};
} // namespace internal

// Copyable; each copy counts as one sender. Thread rule: any thread.
template <class T> class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {
    add();
  }
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->queue.empty()) state_->signal();
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->signal();
    }
    state_->ready.notify_all();
    state_.reset();
  }

private:
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

enum class RecvStatus { kValue, kTimeout, kDisconnected };

template <class T> struct Received {
  RecvStatus status = RecvStatus::kTimeout;
  std::optional<T> value;
};

// Move-only; one per channel. Thread rule: one thread.
template <class T> class Receiver {
public:
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // Waits at most `timeout` for a value. kDisconnected once the queue is empty and no sender is
  // left.
  Received<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  // The eventfd of a channel made with a wake descriptor (-1 otherwise): readable while a value
  // waits or every sender is gone, so that try_recv has something to say. Owned by the channel.
  int wake_fd() const { return state_->wake_fd; }

  // Takes a waiting value without waiting.
  Received<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

private:
  Received<T> take_locked() {
    if (!state_->queue.empty()) {
      Received<T> r{RecvStatus::kValue, std::move(state_->queue.front())};
      state_->queue.pop_front();
      if (state_->queue.empty() && state_->senders != 0) state_->clear_signal();
      return r;
    }
    return {state_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kTimeout, std::nullopt};
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose receiver has a wake descriptor; without one when no eventfd can be made (the
// receiver then sees wake_fd() == -1 and must fall back to polling with try_recv).
template <class T> std::pair<Sender<T>, Receiver<T>> make_waking_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>(true);
  return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace lm::relay
