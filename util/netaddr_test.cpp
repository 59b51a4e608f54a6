/*
 * Tests CIDR parsing and its masking, the rejection of malformed or NUL-bearing text, the handling
 * of IPv4-mapped addresses, and UDP address resolution with its round trip through a system socket
 * address.
 */
#include "util/netaddr.h"

#include <gtest/gtest.h>

#include "util/sockaddr_linux.h"

namespace kelm::util {
namespace {

TEST(ParseCIDR, KeepsTheAddressAndMasksTheNetwork) {
  struct Case {
    const char* text;
    const char* ip;
    const char* net;
  } cases[] = {
      {"100.100.0.5/24", "100.100.0.5", "100.100.0.0/24"},
      {"192.168.10.5/24", "192.168.10.5", "192.168.10.0/24"},
      {"10.0.0.0/8", "10.0.0.0", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::1", "fd00::/64"},
      // IPv4-mapped: the prefix counts over 128 bits.
      {"::ffff:10.1.2.3/104", "10.1.2.3", "10.0.0.0/8"},
      {"::ffff:10.1.2.3/128", "10.1.2.3", "10.1.2.3/32"},
      {"::ffff:10.1.2.3/96", "10.1.2.3", "0.0.0.0/0"},
      {"::ffff:10.1.2.3/88", "10.1.2.3", "::ff00:0:0/88"},
  };
  // Each case checks both halves: the address keeps its host bits, the network loses them.
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->ip.String(), c.ip);
    EXPECT_EQ(r->net.String(), c.net);
  }
}

TEST(ParseCIDR, RejectsAnythingElse) {
  // Covers a missing prefix, empty text, a leading space, a prefix over 32, leading zeros in
  // prefix or octet, three octets, a negative prefix and an IPv6 prefix over 128; each error
  // repeats the text as given.
  for (const char* bad : {"100.100.0.5", "", " 10.0.0.0/8", "10.0.0.0/33", "10.0.0.0/08",
                          "10.0.0/8", "010.0.0.0/8", "10.0.0.0/-1", "::1/129", "-f"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(ParseCIDR, RejectsTextAfterANul) {
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL and what follows it; as plain C strings they would end
  // at the NUL and parse as valid.
  for (auto bad : {"fd00::1\0junk/64"sv, "::\0/0"sv, "10.0.0.1\0/8"sv}) {
    EXPECT_FALSE(ParseCIDR(bad).ok());
    // The address part alone must fail too, since the NUL check sits in IPAddr::Parse.
    EXPECT_FALSE(IPAddr::Parse(bad.substr(0, bad.find('/'))));
  }
}

TEST(IPAddr, MappedIPv4IsIPv4) {
  auto mapped = IPAddr::Parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4());
  // The mapped and the plain IPv4 forms are one value.
  EXPECT_EQ(*mapped, IPAddr::V4(10, 1, 2, 3));
  EXPECT_EQ(mapped->String(), "10.1.2.3");
  EXPECT_FALSE(IPAddr::Parse("example.org"));
  EXPECT_EQ(IPAddr().String(), "<nil>");
}

TEST(ResolveUDPAddr, Literals) {
  auto v4 = ResolveUDPAddr("203.0.113.5:61000");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->String(), "203.0.113.5:61000");
  auto v6 = ResolveUDPAddr("[fe80::1]:5");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->String(), "[fe80::1]:5");
  // A missing port and a port above 65535 both fail.
  EXPECT_FALSE(ResolveUDPAddr("1.2.3.4").ok());
  EXPECT_FALSE(ResolveUDPAddr("1.2.3.4:70000").ok());
  sockaddr_storage ss;
  ToSockaddr(*v4, &ss);
  // Converting to a socket address and back must give the same value.
  EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), *v4);
}

}  // namespace
}  // namespace kelm::util
