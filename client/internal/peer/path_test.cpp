/*
 * Checks the address classes and the relayed-or-direct choice against lists of literal addresses,
 * as well as the exact texts of the connection errors and the status names.
 */
#include "client/internal/peer/path.h"

#include <gtest/gtest.h>

#include "client/internal/peer/error.h"
#include "client/internal/peer/status.h"

namespace kelm::peer {
namespace {

using ice::CandidateType;

// Every address in the first list must be non-public and every one in the second public. The
// IPv4-mapped forms follow their IPv4 class.
TEST(IsPublicIP, Classes) {
  for (const char* ip : {"127.0.0.1", "::1", "169.254.3.4", "fe80::1", "224.0.0.251", "ff02::fb",
                         "ff12::1", "10.1.2.3", "172.31.255.255", "192.168.0.1", "fd00::1",
                         "fc00::1", "::ffff:10.1.2.3", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(IsPublicIP(*util::IPAddr::Parse(ip))) << ip;
  }
  for (const char* ip :
       {"172.32.0.1", "100.100.0.5", "100.64.1.2", "0.0.0.0", "::", "255.255.255.255", "239.1.1.1",
        "224.0.1.1", "2001:db8::1", "ff05::2", "::2", "203.0.113.5"}) {
    EXPECT_TRUE(IsPublicIP(*util::IPAddr::Parse(ip))) << ip;
  }
  // A default IPAddr is empty, so it counts as public.
  EXPECT_TRUE(IsPublicIP(util::IPAddr()));
}

// A candidate of the given type and address. The port is fixed because shouldUseProxy reads only
// types and addresses.
ice::Candidate Cand(CandidateType type, const char* address) {
  ice::Candidate c;
  c.Type = type;
  c.Address = address;
  c.Port = 5000;
  return c;
}

// Each row holds the local type and address, the remote type and address, and whether the pair
// goes relayed.
TEST(ShouldUseProxy, ByCandidateTypesAndAddresses) {
  constexpr auto H = CandidateType::Host;
  constexpr auto S = CandidateType::ServerReflexive;
  constexpr auto P = CandidateType::PeerReflexive;
  constexpr auto R = CandidateType::Relay;
  struct Case {
    CandidateType lt;
    const char* la;
    CandidateType rt;
    const char* ra;
    bool relayed;
  } cases[] = {
      {H, "192.168.1.10", H, "10.0.0.7", false},    // two private hosts
      {H, "10.0.0.7", H, "100.64.1.2", false},      // shared space counts as public
      {S, "198.51.100.4", H, "100.64.1.2", false},  // public remote host
      {R, "198.51.100.4", H, "100.64.1.2", true},   // relay wins
      {H, "203.0.113.1", R, "198.51.100.9", true},
      {R, "203.0.113.1", R, "198.51.100.9", true},
      {H, "10.0.0.7", S, "203.0.113.5", true},       // private host, srflx remote
      {H, "198.51.100.2", S, "203.0.113.5", false},  // public host, srflx remote
      {S, "203.0.113.5", S, "198.51.100.9", true},   // two srflx
      {P, "203.0.113.5", H, "10.0.0.7", true},       // prflx counts like srflx
      {S, "203.0.113.5", H, "10.0.0.7", true},
      {H, "host.local", S, "203.0.113.5", false},  // not an address literal: public
      {H, "10.0.0.7", H, "203.0.113.5", false},
  };
  // A failing row names its two addresses through SCOPED_TRACE.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.la) + " <-> " + c.ra);
    EXPECT_EQ(shouldUseProxy({Cand(c.lt, c.la), Cand(c.rt, c.ra)}), c.relayed);
  }
}

// The messages carry the peer key as given, and As<T> finds only the class that was built, not a
// sibling.
TEST(ConnErrors, Texts) {
  const std::string k = "remoteKey=";
  // 37500 ms keeps its half second as 37.5s; a whole 30 s has no decimals.
  EXPECT_EQ(NewConnectionTimeoutError(k, std::chrono::milliseconds(37500)).Message(),
            "connection to peer remoteKey= timed out after 37.5s");
  EXPECT_EQ(NewConnectionTimeoutError(k, std::chrono::seconds(30)).Message(),
            "connection to peer remoteKey= timed out after 30s");
  EXPECT_EQ(NewConnectionClosedError(k).Message(), "connection to peer remoteKey= has been closed");
  EXPECT_EQ(NewConnectionDisconnectedError(k).Message(), "disconnected from peer remoteKey=");
  EXPECT_EQ(NewConnectionAlreadyClosed(k).Message(),
            "connection to peer remoteKey= has been already closed");
  EXPECT_NE(NewConnectionClosedError(k).As<ConnectionClosedError>(), nullptr);
  EXPECT_EQ(NewConnectionClosedError(k).As<ConnectionDisconnectedError>(), nullptr);
}

// Casts 7 to ConnStatus to reach the code past the switch. The test expects the fallback text, and
// the logged error on stderr.
TEST(ConnStatus, Texts) {
  EXPECT_EQ(String(StatusConnected), "Connected");
  EXPECT_EQ(String(StatusConnecting), "Connecting");
  EXPECT_EQ(String(StatusDisconnected), "Disconnected");
  testing::internal::CaptureStderr();
  EXPECT_EQ(String(static_cast<ConnStatus>(7)), "INVALID_PEER_CONNECTION_STATUS");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown status: 7"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelm::peer
