// MPD_HOST and MPD_PORT as the tool reads them, and the strict number parser.

#include <gtest/gtest.h>

#include "velmix/mpd/mpd_library.h"
#include "velmix/number.h"

namespace {

using velmix::HostAndPassword;

// Runs tables of input strings through the host, port and number parsers and compares value or
// error text exactly. The host parser has an answer for every string in its table, while the
// number parsers can refuse and must say why.
TEST(MpdHost, SplitsAtTheFirstAtSignUnlessItLeads) {
  struct Case {
    std::string value;
    HostAndPassword expected;
  };
  // A leading @ marks an abstract socket, so it does not split. Elsewhere the first @ does: a@b@c
  // gives password a and host b@c, and pw@@mpd keeps the second @ as the start of the host.
  const std::vector<Case> cases = {
      {"localhost", {"localhost", std::nullopt}},
      {"", {"", std::nullopt}},
      {"pw@example.org", {"example.org", "pw"}},
      {"pw@/run/mpd/socket", {"/run/mpd/socket", "pw"}},
      {"@mpd", {"@mpd", std::nullopt}},
      {"pw@@mpd", {"@mpd", "pw"}},
      {"pw@", {"", "pw"}},
      {"a@b@c", {"b@c", "a"}},
      {"~/mpd.sock", {"~/mpd.sock", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(velmix::parse_mpd_host(c.value), c.expected);
  }
}

TEST(MpdPort, ParsesAnUnsigned16BitNumberOrSaysWhy) {
  struct Case {
    std::string value;
    // No port means the parse must fail, and only then is cause compared.
    std::optional<uint16_t> port;
    std::string cause;
  };
  // One leading plus and leading zeros are accepted, but spaces are not trimmed. 65535 is the
  // largest port, 65536 the first refused.
  const std::vector<Case> cases = {
      {"6600", 6600, ""},
      {"+6600", 6600, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"0006600", 6600, ""},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {" 6600", std::nullopt, "invalid digit found in string"},
      {"6600 ", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto port = velmix::parse_mpd_port(c.value);
    if (c.port) {
      ASSERT_TRUE(port) << port.error().message;
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      // The message is the same for every bad port; the reason is in the causes.
      EXPECT_EQ(port.error().message, "while trying to coerce MPD_PORT to an integer");
      EXPECT_EQ(port.error().causes, std::vector<std::string>{c.cause});
    }
  }
}

TEST(ParseUnsigned, HonoursTheWidthOfTheTarget) {
  EXPECT_EQ(velmix::parse_unsigned<uint8_t>("255").value(), 255);
  EXPECT_FALSE(velmix::parse_unsigned<uint8_t>("256"));
  EXPECT_EQ(velmix::parse_unsigned<uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(velmix::parse_unsigned<uint32_t>("4294967296").error().message, "number too large to fit in target type");
  // The largest 64-bit value must still parse, so an overflow check may not refuse one digit too
  // early.
  EXPECT_EQ(velmix::parse_unsigned<uint64_t>("18446744073709551615").value(), UINT64_MAX);
}

}  // namespace
