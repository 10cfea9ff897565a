#pragma once
// A first-in first-out channel between threads: any number of senders, one
// receiver. Unbounded by default; with a capacity, send waits while full.
// Sending fails once the receiver is gone; receiving ends once every sender
// is gone and the queue is empty.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmo {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Hands the value over; false (the value is dropped) when the receiver is gone.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] {
        return !state_->receiver_alive || state_->capacity == 0 || state_->queue.size() < state_->capacity;
      });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      lock.unlock();
      state_->readable.notify_one();
      return true;
    }

    // Drops this end now rather than at destruction.
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->readable.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until a value arrives; nothing once every sender is gone.
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return pop(lock);
    }

    // A value when one is waiting; never blocks.
    std::optional<T> try_recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      return pop(lock);
    }

    // What recv_until gives: a value, the end of the channel (neither), or
    // the deadline passing first.
    struct Received {
      std::optional<T> value;
      bool timed_out = false;
    };

    // Like recv, but waits no longer than until the deadline.
    template <class Clock, class Dur>
    Received recv_until(const std::chrono::time_point<Clock, Dur>& deadline) {
      if (!state_) return {};
      std::unique_lock lock(state_->mutex);
      if (!state_->readable.wait_until(lock, deadline,
                                       [&] { return !state_->queue.empty() || state_->senders == 0; })) {
        return {std::nullopt, true};
      }
      if (state_->queue.empty()) return {};
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return {std::move(value), false};
    }

    // Drops this end: pending values are destroyed and senders fail from now on.
    void release() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_->writable.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The front value, or nothing on an empty queue; the lock is held on
    // entry and released before a waiting sender is woken.
    std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->writable.notify_one();
      return value;
    }
    std::shared_ptr<State> state_;
  };

  // A connected pair; capacity 0 means unbounded.
  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velmo
