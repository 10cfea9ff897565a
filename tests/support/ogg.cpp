/*
 * Turns Ogg files into page structures and back, so that a test can read a stream, alter or add
 * pages and write it out again. Reading walks the file page by page, each page's segment table
 * giving the length of its body and so the start of the next. Writing sets the end-of-stream
 * flags, lays out each page with a zero checksum, then computes the checksum over those bytes and
 * patches it in.
 */
#include "ogg.h"

#include <array>
#include <stdexcept>

#include "support.h"

namespace velmix_test {
namespace {

constexpr std::size_t HEADER_BYTES = 27;
constexpr std::size_t CRC_OFFSET = 22;

// Entry i is the remainder left when byte i, placed in the top eight bits, has been shifted out.
// For i = 1, seven shifts bring the bit to the top and the eighth replaces it with the polynomial,
// so table[1] is 0x04C11DB7.
std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

// Starts at the last, most significant byte: 34 12 in the file gives 0x1234. The caller must have
// checked that all the bytes are there.
uint64_t read_le(const std::string& bytes, std::size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void write_le(std::string& bytes, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

uint32_t ogg_crc(const std::string& page) {
  static const auto table = crc_table();
  uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    // Counting the checksum field as zero gives the same result whether or not it has been filled
    // in.
    const uint8_t byte = i >= CRC_OFFSET && i < CRC_OFFSET + 4 ? 0 : static_cast<uint8_t>(page[i]);
    crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
  }
  return crc;
}

std::vector<OggPage> read_ogg_pages(const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Comparing with the bytes left, not with a sum, cannot wrap, because at is below the size
    // inside the loop.
    if (bytes.size() - at < HEADER_BYTES || bytes.compare(at, 4, "OggS") != 0 || bytes[at + 4] != 0) {
      throw std::runtime_error("not an Ogg page at byte " + std::to_string(at) + " of " + file.string());
    }
    OggPage page;
    page.header_type = static_cast<uint8_t>(bytes[at + 5]);
    page.granule_position = read_le(bytes, at + 6, 8);
    page.serial = static_cast<uint32_t>(read_le(bytes, at + 14, 4));
    page.sequence = static_cast<uint32_t>(read_le(bytes, at + 18, 4));
    const std::size_t segments = static_cast<uint8_t>(bytes[at + 26]);
    if (bytes.size() - at < HEADER_BYTES + segments) throw std::runtime_error("Ogg page cut short in " + file.string());
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) {
      page.lacing.push_back(static_cast<uint8_t>(bytes[at + HEADER_BYTES + i]));
      // Segment lengths of 255, 255 and 10 make a body of 520 bytes.
      body += page.lacing.back();
    }
    const std::size_t body_at = at + HEADER_BYTES + segments;
    if (bytes.size() - body_at < body) throw std::runtime_error("Ogg page cut short in " + file.string());
    page.body = bytes.substr(body_at, body);
    pages.push_back(std::move(page));
    at = body_at + body;
  }
  return pages;
}

std::string ogg_page_bytes(const OggPage& page) {
  std::string bytes = "OggS";
  bytes.push_back(0);
  bytes.push_back(static_cast<char>(page.header_type));
  write_le(bytes, page.granule_position, 8);
  write_le(bytes, page.serial, 4);
  write_le(bytes, page.sequence, 4);
  write_le(bytes, 0, 4);
  // The count has one byte, so a page takes at most 255 segments; their sum must equal the body's
  // size for the page to be read back.
  bytes.push_back(static_cast<char>(page.lacing.size()));
  for (uint8_t lace : page.lacing) bytes.push_back(static_cast<char>(lace));
  bytes += page.body;
  const uint32_t crc = ogg_crc(bytes);
  for (int i = 0; i < 4; ++i)
    bytes[CRC_OFFSET + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return bytes;
}

void write_ogg_pages(const std::filesystem::path& file, std::vector<OggPage> pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Clearing the flag first matters when pages were appended after the old last one: its type 4
    // becomes 0 here.
    pages[i].header_type &= static_cast<uint8_t>(~4u);
    if (i + 1 == pages.size()) pages[i].header_type |= 4;
    out += ogg_page_bytes(pages[i]);
  }
  write_file(file, out);
}

OggPage empty_packets_page(const OggPage& last, std::size_t count) {
  OggPage page;
  page.granule_position = last.granule_position;
  page.serial = last.serial;
  page.sequence = last.sequence + 1;
  // A segment of length 0 ends a packet without adding bytes, so the body stays empty. The granule
  // position is kept because no samples are added.
  page.lacing.assign(count, 0);
  return page;
}

}  // namespace velmix_test
