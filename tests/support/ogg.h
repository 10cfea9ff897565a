#pragma once
// Ogg pages read and written by hand, for streams no encoder makes: the
// page layout and its checksum as the Ogg bitstream format defines them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmix_test {

// One Ogg page: its header fields and the bytes of its segments.
struct OggPage {
  uint8_t header_type = 0;  // 1: continued packet, 2: first page, 4: last page
  uint64_t granule_position = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> lacing;  // the segment table
  std::string body;
};

// The checksum of a page: CRC-32 with polynomial 0x04C11DB7, no
// reflection, initial value and final XOR 0, over the page with its
// checksum field zeroed.
uint32_t ogg_crc(const std::string& page);

// The pages of an Ogg file in order; throws std::runtime_error on bytes
// that are not a page.
std::vector<OggPage> read_ogg_pages(const std::filesystem::path& file);

// A page's bytes, its checksum computed.
std::string ogg_page_bytes(const OggPage& page);

// Writes the pages in order, the end-of-stream flag on the last one only.
void write_ogg_pages(const std::filesystem::path& file, std::vector<OggPage> pages);

// A page of `count` empty packets of the same stream, right after `last`.
OggPage empty_packets_page(const OggPage& last, std::size_t count);

}  // namespace velmix_test
