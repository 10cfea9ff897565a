#pragma once
// The samples of one song as its descriptor threads read them: the whole
// array at once, or, while a long song is still being decoded, the part of
// it written so far, so that the descriptors walk their windows side by
// side with the decoding instead of after it.
//
// Three parties share a stream. The writer (the decoder's resampler
// thread) opens it on the array's storage, which must not move from then
// on, and publishes how far it has written, a chunk of CHUNK samples at a
// time, so that a reader wakes a few times a song rather than per frame.
// When the array would have to grow (the song is longer than its
// container said), the writer abandons the stream first. The owner (the
// analysis driver) ends it: complete with the whole array, or failed when
// the decoding failed. The readers (the descriptor threads, counted by
// begin()) read only what wait() gives them, and leave() when they will
// read no more; abandon() returns only once every one has left.
//
// A stream that was never opened is read all at once when completed: the
// decoder decided not to share the song while decoding it.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace velmo {

class SampleStream {
 public:
  // About 24 seconds at SAMPLE_RATE: a reader behind the writer by at most
  // this much, and some fifty wake-ups of each reader for a 20-minute song.
  static constexpr std::size_t CHUNK = std::size_t{1} << 19;

  // What a reader may read: the first samples of the song, written and
  // never written again; complete once they are the whole song.
  struct Prefix {
    std::span<const float> samples;
    bool complete = false;
  };

  SampleStream() = default;
  SampleStream(const SampleStream&) = delete;
  SampleStream& operator=(const SampleStream&) = delete;

  // The owner: the readers to wait for, before any of them starts.
  void begin(std::size_t readers);

  // The writer: the array's storage and the samples it has room for
  // without moving. Once only, before the first wrote().
  void open(const float* data, std::size_t capacity);
  // The writer: `written` samples are in place (never fewer than before).
  // Readers wake once a chunk more is there than they were last given.
  void wrote(std::size_t written);
  // The writer, before the array moves or is freed while readers may read
  // it: readers stop at their next wait, and this returns once all have
  // left. Nothing for a stream that was never opened or has ended.
  void abandon();

  // The owner: the whole song, from the storage the stream was opened on
  // (or any storage when it never was). A stream abandoned or failed
  // before stays stopped.
  void complete(std::span<const float> samples);
  // The owner: the song will not be read to its end; readers stop.
  void fail();
  // Whether the writer abandoned the stream (the readers then stopped early,
  // and the song is to be read again whole).
  bool abandoned() const;

  // Whether the writer shares the song while decoding it.
  bool opened() const;
  // The samples the opened array has room for; 0 before open.
  std::size_t capacity() const;

  // A reader: blocks until more than `have` samples may be read, a chunk
  // at a time, or the song is complete; nothing once the stream stopped
  // (failed or abandoned).
  std::optional<Prefix> wait(std::size_t have);
  // A reader that reads no more.
  void leave();
  // Blocks until every reader has left.
  void wait_until_left();

 private:
  enum class State { Open, Complete, Stopped };

  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::condition_variable left_;
  State state_ = State::Open;
  bool opened_ = false;
  bool abandoned_ = false;
  const float* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t published_count_ = 0;
  // Read by the writer alone: the count at which it publishes next.
  std::size_t next_publish_ = CHUNK;
  std::size_t readers_ = 0;
};

// Hands every prefix the stream gives to `take(samples, complete)` until
// the song is complete, and gives the whole song; nothing once the stream
// stopped.
template <class Take>
std::optional<std::span<const float>> read_to_end(SampleStream& stream, Take&& take) {
  std::size_t have = 0;
  while (auto prefix = stream.wait(have)) {
    have = prefix->samples.size();
    take(prefix->samples, prefix->complete);
    if (prefix->complete) return prefix->samples;
  }
  return std::nullopt;
}

}  // namespace velmo
