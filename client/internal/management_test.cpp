/*
 * Tests the request and answer helpers of management.h: how request bodies and URLs are built, and
 * how answer members read as text and as lists. It also tests how malformed or oversized answers
 * fail, and how the three readers of management_answers.h use the helpers. Every test compares
 * exact texts, so a change to a message, to escaping or to member order shows here.
 */
#include "client/internal/management.h"

#include <gtest/gtest.h>

#include "client/internal/management_answers.h"

namespace kelm::internal {
namespace {

// RequestBody orders members by name, not by the order given. It writes no spaces, escapes quotes,
// and fails on a value holding a 0xff byte rather than emitting it.
TEST(RequestBody, CompactMembersInNameOrder) {
  auto body = RequestBody({{"version", "v1.2"},
                           {"setupkey", ""},
                           {"pubkey", "K="},
                           {"os", "Debian \"12\""},
                           {"hostname", "h"}});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            "{\"hostname\":\"h\",\"os\":\"Debian \\\"12\\\"\",\"pubkey\":\"K=\",\"setupkey\":\"\","
            "\"version\":\"v1.2\"}");
  EXPECT_EQ(*PubKeyBody("abc"), "{\"pubkey\":\"abc\"}");
  EXPECT_FALSE(RequestBody({{"setupkey", "\xff"}}).ok());
  // RegisterURL adds port 7443 to a bare host; ManagementURL adds no port.
  EXPECT_EQ(RegisterURL("10.0.0.1"), "https://10.0.0.1:7443/v1/register");
  EXPECT_EQ(ManagementURL("h", kSyncPeersPath), "https://h/v1/syncPeers");
}

// MemberText reads null as the empty text and any other non-text value as its compact JSON, so
// false gives "false" and an object loses its spaces. HasMember counts a null member as present.
// Names match case-sensitively and only at the top level.
TEST(Answer, MembersReadAsText) {
  struct Case {
    const char* answer;
    const char* err;  // "err" read as text
    bool has_err;
  } cases[] = {
      {"{}", "", false},
      {"{\"err\": null}", "", true},
      {"{\"err\": \"\"}", "", true},
      {"{\"err\": \"invalid setup key\"}", "invalid setup key", true},
      {"{\"err\": false}", "false", true},
      {"{\"err\": 12.5}", "12.5", true},
      {"{\"err\": {\"a\": [1, \"x\"]}}", "{\"a\":[1,\"x\"]}", true},
      {"{\"Err\": \"case counts\"}", "", false},
      {"{\"inner\": {\"err\": \"not top level\"}}", "", false},
  };
  for (const auto& c : cases) {
    auto a = ParseAnswer(c.answer);
    ASSERT_TRUE(a.ok()) << c.answer;
    EXPECT_EQ(MemberText(*a, "err"), c.err) << c.answer;
    EXPECT_EQ(HasMember(*a, "err"), c.has_err) << c.answer;
  }
}

// MemberList takes an array as its records, and a single object or even a number as one record.
// Null or a missing member gives none. A record that is no object reads every member as empty.
TEST(Answer, ListMembers) {
  auto a = ParseAnswer(
      "{\"peers\": [{\"pubkey\": \"A\", \"allowedips\": \"100.100.0.2/32,10.1.0.0/24\"}, \"odd\", "
      "{\"pubkey\": 5}], \"one\": {\"url\": \"stun:h:3478\"}, \"none\": null, \"num\": 3}");
  ASSERT_TRUE(a.ok());
  auto peers = MemberList(*a, "peers");
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(MemberText(peers[0], "pubkey"), "A");
  EXPECT_EQ(MemberText(peers[0], "allowedips"), "100.100.0.2/32,10.1.0.0/24");
  EXPECT_EQ(MemberText(peers[1], "pubkey"), "") << "a record that is no object has no members";
  EXPECT_EQ(MemberText(peers[2], "pubkey"), "5");
  auto one = MemberList(*a, "one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(MemberText(one[0], "url"), "stun:h:3478");
  EXPECT_TRUE(MemberList(*a, "none").empty());
  EXPECT_TRUE(MemberList(*a, "missing").empty());
  EXPECT_EQ(MemberList(*a, "num").size(), 1u);
}

// Answers that are no JSON, no object, or nested too deeply fail with a fixed message. Brackets
// inside a string are only text, and a member of 20 << 20 = 20,971,520 bytes still parses.
TEST(Answer, BadAnswersFailWithoutCrashing) {
  // 100000 open brackets: the parse must refuse on depth and not crash.
  std::string deep(100000, '[');
  std::string huge = "{\"addr\": \"" + std::string(20 << 20, 'a') + "\"}";
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"<html>bad gateway</html>",
       "management answer is not JSON: json: syntax error at line 1, column 1"},
      {"", "management answer is not JSON: json: unexpected end of JSON input"},
      {"[1, 2]", "management answer is not a JSON object"},
      {"\"text\"", "management answer is not a JSON object"},
      {"{\"err\": " + deep, "management answer is nested too deeply"},
      {"{\"err\": \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}",
       nullptr},
      {huge, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAnswer(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(a.ok()) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(a.ok()) << c.text.substr(0, 40);
      EXPECT_EQ(a.error().Message(), c.error);
    }
  }
}

// Reads one answer of each kind as the run loop and the polling do. A STUN record loses its
// credentials, a single object stands for a one-element list, a numeric "err" reads as its text,
// and ReadPeers ignores "err".
TEST(Answers, ReadAsTheRunLoopAndThePollingUseThem) {
  auto conf = ReadWgConf("{\"wgAddr\": \"100.100.0.5/16\", \"ifaceName\": \"eth1\"}");
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(conf->WgAddr, "100.100.0.5/16");
  EXPECT_EQ(conf->IfaceName, "eth1");
  EXPECT_EQ(ReadWgConf("{\"err\": null, \"wgAddr\": \"x\"}").error().Message(),
            "Peer unregistered: ");

  auto turns = ReadTurns(
      "{\"turns\": [{\"url\": \"stun:s.example:3478\", \"username\": \"ignored\"},"
      " {\"url\": \"turn:t.example:3478\", \"username\": \"u\", \"password\": \"p\"}]}");
  ASSERT_TRUE(turns.ok()) << turns.error().Message();
  ASSERT_EQ(turns->Stuns.size(), 1u);
  EXPECT_EQ(turns->Stuns[0].Username, "");
  ASSERT_EQ(turns->Turns.size(), 1u);
  EXPECT_EQ(turns->Turns[0].Host, "t.example");
  EXPECT_EQ(turns->Turns[0].Username, "u");
  EXPECT_EQ(turns->Turns[0].Password, "p");
  // One URL that does not parse as ICE fails the whole answer.
  EXPECT_FALSE(ReadTurns("{\"turns\": {\"url\": \"http://x\"}}").ok());
  EXPECT_EQ(ReadTurns("{\"err\": 3}").error().Message(), "No turns found: 3");

  auto peers =
      ReadPeers("{\"err\": \"never read\", \"op\": \"add\", \"peers\": {\"pubkey\": \"A\"}}");
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(peers->Op, "add");
  ASSERT_EQ(peers->Peers.size(), 1u);
  EXPECT_EQ(peers->Peers[0].PubKey, "A");
  EXPECT_EQ(peers->Peers[0].AllowedIPs, "");
  // A top-level array fails in ParseAnswer before any member is read.
  EXPECT_FALSE(ReadPeers("[]").ok());
}

}  // namespace
}  // namespace kelm::internal
