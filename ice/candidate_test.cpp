/*
 * Tests ParseCandidate and a candidate's two text forms. Each accepted text must give the expected
 * Marshal and String output, and its Marshal text must parse back to an equal candidate. One text
 * must land in the named fields, and malformed texts must be refused.
 */
#include "ice/candidate.h"

#include <gtest/gtest.h>

namespace kelm::ice {
namespace {

// Marshal normalises what it reads: the "candidate:" prefix goes, transport and type become lower
// case, and unknown extensions are dropped. String picks udp4 or udp6, puts an IPv6 address in
// brackets and shows "related" only when there is a related address.
TEST(Candidate, TextForm) {
  struct Case {
    const char* text;
    const char* marshal;
    const char* display;
  } cases[] = {
      {"1 1 udp 2130706431 10.0.0.7 61000 typ host", "1 1 udp 2130706431 10.0.0.7 61000 typ host",
       "udp4 host 10.0.0.7:61000"},
      // The form another implementation may write: prefix, upper case,
      // extensions that we skip.
      {"candidate:842163049 1 UDP 1677729535 203.0.113.5 61000 typ SRFLX raddr 10.0.0.7 rport "
       "40000 generation 0 network-cost 999",
       "842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 10.0.0.7 rport 40000",
       "udp4 srflx 203.0.113.5:61000 related 10.0.0.7:40000"},
      {"a+/b 1 udp 16777215 198.51.100.9 50000 typ relay raddr 203.0.113.5 rport 61000",
       "a+/b 1 udp 16777215 198.51.100.9 50000 typ relay raddr 203.0.113.5 rport 61000",
       "udp4 relay 198.51.100.9:50000 related 203.0.113.5:61000"},
      {"3 1 udp 1845501695 192.168.1.10 5000 typ prflx raddr 0.0.0.0 rport 0",
       "3 1 udp 1845501695 192.168.1.10 5000 typ prflx raddr 0.0.0.0 rport 0",
       "udp4 prflx 192.168.1.10:5000 related 0.0.0.0:0"},
      {"4 1 udp 2130706431 2001:db8::1 5000 typ host",
       "4 1 udp 2130706431 2001:db8::1 5000 typ host", "udp6 host [2001:db8::1]:5000"},
      {"5 1 udp 2130706431 0a1b2c3d.local 5000 typ host",
       "5 1 udp 2130706431 0a1b2c3d.local 5000 typ host", "udp4 host 0a1b2c3d.local:5000"},
      // A related port without a related address is kept, so that the
      // text form reads back to the same candidate.
      {"6 1 udp 1677724415 203.0.113.5 61000 typ srflx rport 40000",
       "6 1 udp 1677724415 203.0.113.5 61000 typ srflx rport 40000",
       "udp4 srflx 203.0.113.5:61000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cand = ParseCandidate(c.text);
    // ASSERT ends the whole test, not just this case; SCOPED_TRACE names the text that failed.
    ASSERT_TRUE(cand.ok()) << cand.error().Message();
    EXPECT_EQ(cand->Marshal(), c.marshal);
    EXPECT_EQ(cand->String(), c.display);
    // Reading the marshalled text again proves that Marshal loses nothing that ParseCandidate
    // keeps.
    auto again = ParseCandidate(cand->Marshal());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *cand);
  }
}

TEST(Candidate, Fields) {
  auto c = ParseCandidate(
      "candidate:7 1 udp 100 203.0.113.5 61000 typ srflx raddr 10.0.0.7 rport 40000");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Foundation, "7");
  EXPECT_EQ(c->Component, 1);
  EXPECT_EQ(c->Priority, 100u);
  EXPECT_EQ(c->Address, "203.0.113.5");
  EXPECT_EQ(c->Port, 61000);
  EXPECT_EQ(c->Type, CandidateType::ServerReflexive);
  EXPECT_EQ(c->RelatedAddress, "10.0.0.7");
  EXPECT_EQ(c->RelatedPort, 40000);
}

// Among the refused texts: a missing type, the keyword "type", an unknown type, components 0 and
// 257, priority 4294967296 (2^32, one past 32 bits), port 65536, a negative priority, a foundation
// with '-' ("a+/b" is accepted above), and raddr or rport without a usable value.
TEST(Candidate, RefusedTexts) {
  for (const char* text :
       {"", "candidate:", "1 1 udp 1 10.0.0.7 5000 typ", "1 1 udp 1 10.0.0.7 5000 type host",
        "1 1 udp 1 10.0.0.7 5000 typ nat", "1 0 udp 1 10.0.0.7 5000 typ host",
        "1 257 udp 1 10.0.0.7 5000 typ host", "1 1 udp 4294967296 10.0.0.7 5000 typ host",
        "1 1 udp 1 10.0.0.7 65536 typ host", "1 1 udp -1 10.0.0.7 5000 typ host",
        "f-o 1 udp 1 10.0.0.7 5000 typ host", "1 1 udp 1 10.0.0.7 5000 typ srflx raddr",
        "1 1 udp 1 10.0.0.7 5000 typ srflx raddr 10.0.0.1 rport x"}) {
    SCOPED_TRACE(text);
    auto c = ParseCandidate(text);
    EXPECT_FALSE(c.ok());
  }
}

}  // namespace
}  // namespace kelm::ice
