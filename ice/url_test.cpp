/*
 * Table tests for ParseURL. Accepted forms are checked field by field and through String. Refused
 * forms are checked only for failure and the common message prefix.
 */
#include "ice/url.h"

#include <gtest/gtest.h>

namespace kelm::ice {
namespace {

TEST(ParseURL, AcceptedForms) {
  struct Case {
    const char* text;
    SchemeType scheme;
    const char* host;
    int port;
    ProtoType proto;
    const char* back;
  } cases[] = {
      {"stun:stun.example.org", SchemeType::STUN, "stun.example.org", 3478, ProtoType::UDP,
       "stun:stun.example.org:3478"},
      {"stun:198.51.100.1:19302", SchemeType::STUN, "198.51.100.1", 19302, ProtoType::UDP,
       "stun:198.51.100.1:19302"},
      {"STUN:[2001:db8::1]:3479", SchemeType::STUN, "2001:db8::1", 3479, ProtoType::UDP,
       "stun:[2001:db8::1]:3479"},
      {"stuns:example.org", SchemeType::STUNS, "example.org", 5349, ProtoType::UDP,
       "stuns:example.org:5349"},
      {"turn:turn.example.org", SchemeType::TURN, "turn.example.org", 3478, ProtoType::UDP,
       "turn:turn.example.org:3478?transport=udp"},
      {"turn:203.0.113.7:3478?transport=tcp", SchemeType::TURN, "203.0.113.7", 3478, ProtoType::TCP,
       "turn:203.0.113.7:3478?transport=tcp"},
      {"turn:example.org?transport=UDP", SchemeType::TURN, "example.org", 3478, ProtoType::UDP,
       "turn:example.org:3478?transport=udp"},
      {"turns:example.org", SchemeType::TURNS, "example.org", 5349, ProtoType::TCP,
       "turns:example.org:5349?transport=tcp"},
      {"Turns:example.org:443?transport=udp", SchemeType::TURNS, "example.org", 443, ProtoType::UDP,
       "turns:example.org:443?transport=udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    // ASSERT returns from the whole test body, so one refused case stops the remaining ones.
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(url->Scheme, c.scheme);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Port, c.port);
    EXPECT_EQ(url->Proto, c.proto);
    // The expected text always carries a port, even where the input had none, because String
    // always writes it.
    EXPECT_EQ(url->String(), c.back);
    // ParseURL fills no credentials.
    EXPECT_TRUE(url->Username.empty());
  }
}

TEST(ParseURL, RefusedForms) {
  for (const char* text :
       {"", "example.org", "http:example.org", "stun:", "stun::3478",
        "stun:example.org:", "stun:example.org:0", "stun:example.org:65536", "stun:example.org:12a",
        "stun://example.org", "stun:example.org?transport=udp", "turn:example.org?transport=sctp",
        "turn:example.org?proto=udp", "turn:[2001:db8::1", "turn:[2001:db8::1]x",
        "turn:exa mple.org"}) {
    SCOPED_TRACE(text);
    auto url = ParseURL(text);
    EXPECT_FALSE(url.ok());
    // The message is read only on failure, so an accepted text reports one failure instead of
    // reading the error of a good result.
    if (!url.ok()) {
      EXPECT_NE(url.error().Message().find("invalid ICE server URL"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelm::ice
