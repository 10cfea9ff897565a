#pragma once

#include <cstddef>

namespace velmo {

// Lengths of packed texts as little-endian base-128 numbers: seven bits a
// byte, the high bit set on every byte but the last, so that a tag of a
// hundred bytes costs one byte of length.

// The bytes put_length writes for n.
inline std::size_t length_bytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Writes n at out; returns the byte after it.
inline char* put_length(char* out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) *out++ = static_cast<char>((n & 0x7f) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

// Reads a length that put_length wrote at in; returns the byte after it.
inline const char* get_length(const char* in, std::size_t& n) {
  n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*in++);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return in;
  }
}

}  // namespace velmo
