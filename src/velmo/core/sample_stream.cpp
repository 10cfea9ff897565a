/*
 * Passes a growing array of samples from one writer to several readers under one mutex. published_
 * wakes readers when the count or the state changes, and left_ wakes whoever waits for the readers
 * to go. The state leaves Open once and never returns to it, so later calls to end the stream have
 * no effect.
 */
#include "velmo/core/sample_stream.h"

namespace velmo {

void SampleStream::begin(std::size_t readers) {
  std::lock_guard lock(mutex_);
  readers_ = readers;
}

void SampleStream::open(const float* data, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (opened_ || state_ != State::Open) return;
  opened_ = true;
  data_ = data;
  capacity_ = capacity;
}

void SampleStream::wrote(std::size_t written) {
  if (written < next_publish_) return;
  // Moves to the next multiple of CHUNK above written: 600000 samples give 1048576. Calls below
  // that mark return without taking the lock.
  next_publish_ = (written / CHUNK + 1) * CHUNK;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open || !opened_) return;
    published_count_ = written;
  }
  published_.notify_all();
}

void SampleStream::abandon() {
  std::unique_lock lock(mutex_);
  if (!opened_ || state_ != State::Open) return;
  state_ = State::Stopped;
  abandoned_ = true;
  published_.notify_all();
  // Waiting releases the mutex, which readers need in order to call leave().
  left_.wait(lock, [&] { return readers_ == 0; });
}

void SampleStream::complete(std::span<const float> samples) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    if (opened_ && samples.data() != data_ && !samples.empty()) {
      // Not the storage the readers were given: read the song again whole.
      state_ = State::Stopped;
      // This path does not wait for the readers as abandon() does.
      abandoned_ = true;
    } else {
      state_ = State::Complete;
      data_ = samples.data();
      published_count_ = samples.size();
    }
  }
  published_.notify_all();
}

void SampleStream::fail() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) return;
    state_ = State::Stopped;
  }
  published_.notify_all();
}

bool SampleStream::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool SampleStream::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::size_t SampleStream::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::optional<SampleStream::Prefix> SampleStream::wait(std::size_t have) {
  std::unique_lock lock(mutex_);
  // Completion wakes a reader even without new samples, so one that already has them all still
  // learns that the song is whole.
  published_.wait(lock, [&] { return state_ != State::Open || published_count_ > have; });
  if (state_ == State::Stopped) return std::nullopt;
  return Prefix{std::span<const float>(data_, published_count_), state_ == State::Complete};
}

void SampleStream::leave() {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    if (readers_ > 0) last = --readers_ == 0;
  }
  if (last) left_.notify_all();
}

void SampleStream::wait_until_left() {
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return readers_ == 0; });
}

}  // namespace velmo
