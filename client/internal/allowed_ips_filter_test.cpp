/*
 * Tests the allowed-IP rules through LanHost, a filter that adds one interface network and one
 * server address to the built-in ranges. The first test checks the reason Refusal gives for each
 * case in a table. The second checks what Filter keeps, logs and refuses. The third checks that
 * HostAllowedIPsFilter protects server addresses on the real host.
 */
#include "client/internal/allowed_ips_filter.h"

#include <gtest/gtest.h>

#include "client/internal/testing/engine_testing.h"

namespace kelm::internal {
namespace {

// A host on 10.1.0.0/24 whose management server is 198.51.100.1.
AllowedIPsFilter LanHost() {
  AllowedIPsFilter f;
  f.Protect(util::ParseCIDR("10.1.0.0/24")->net, "the network of interface eth0");
  f.Protect(util::ParseCIDR("198.51.100.1/32")->net, "the address of server mgmt");
  return f;
}

TEST(AllowedIPsFilter, RefusesWhatWouldTakeTheHostsRouting) {
  const AllowedIPsFilter f = LanHost();
  struct Case {
    const char* cidr;
    const char* why;  // nullptr: the peer may have it
  } cases[] = {
      {"100.100.0.7/32", nullptr},
      {"10.99.0.0/24", nullptr},
      {"192.168.7.5/24", nullptr},
      {"100.64.0.0/16", nullptr},  // beside the mesh, not in it
      {"fd12::/64", nullptr},
      {"0.0.0.0/0", "a default route or half of one"},
      {"0.0.0.0/1", "a default route or half of one"},
      {"128.0.0.0/1", "a default route or half of one"},
      {"::/0", "a default route or half of one"},
      {"8000::/1", "a default route or half of one"},
      {"100.100.0.0/16", "of the mesh 100.100.0.0/16 only single addresses"},
      {"100.100.5.0/24", "of the mesh 100.100.0.0/16 only single addresses"},
      {"100.0.0.0/8", "of the mesh 100.100.0.0/16 only single addresses"},
      {"10.1.0.0/24", "it overlaps 10.1.0.0/24 (the network of interface eth0)"},
      {"10.1.0.9/32", "it overlaps 10.1.0.0/24 (the network of interface eth0)"},
      {"10.0.0.0/8", "it overlaps 10.1.0.0/24 (the network of interface eth0)"},
      {"198.51.100.0/24", "it overlaps 198.51.100.1/32 (the address of server mgmt)"},
      {"127.0.0.1/32", "it overlaps 127.0.0.0/8 (loopback)"},
      {"::1/128", "it overlaps ::1/128 (loopback)"},
      {"169.254.169.254/32", "it overlaps 169.254.0.0/16 (link-local)"},
      {"fe80::/64", "it overlaps fe80::/10 (link-local)"},
      {"239.1.2.3/32", "it overlaps 224.0.0.0/4 (multicast)"},
      {"ff02::1/128", "it overlaps ff00::/8 (multicast)"},
  };
  for (const auto& c : cases) {
    auto why = f.Refusal(util::ParseCIDR(c.cidr)->net);
    if (c.why == nullptr) {
      // The streamed message is built only when the expectation fails, so *why is read only when a
      // refusal exists.
      EXPECT_FALSE(why) << c.cidr << ": " << *why;
    } else {
      // value_or turns an allowed network into a text that matches no reason, so the failure shows
      // it.
      EXPECT_EQ(why.value_or("(allowed)"), c.why) << c.cidr;
    }
  }
}

TEST(AllowedIPsFilter, LeavesOutTheRefusedAndKeepsTheRest) {
  // Gathers the log lines that log.Has checks below.
  testing::LogFile log;
  const AllowedIPsFilter f = LanHost();
  const std::string key = "cGVlcg==";
  auto kept = f.Filter(key, "100.100.0.7/32,0.0.0.0/1,128.0.0.0/1,10.1.0.0/24,10.99.0.5/24, x");
  ASSERT_TRUE(kept) << kept.error().Message();
  // As written and in order; what is no CIDR text is the device's to
  // refuse.
  EXPECT_EQ(*kept, "100.100.0.7/32,10.99.0.5/24, x");
  EXPECT_TRUE(log.Has("warning", "left out allowed IP 0.0.0.0/1 of peer " + key +
                                     ": a default route or half "
                                     "of one"));
  EXPECT_TRUE(log.Has("warning", "left out allowed IP 10.1.0.0/24 of peer " + key +
                                     ": it overlaps 10.1.0.0/24 (the network of interface eth0)"));
  // The one empty entry is no CIDR text, so it is kept and no error follows.
  EXPECT_EQ(*f.Filter(key, ""), "") << "an empty text is one empty entry";

  // The mesh /16 and the default route are both refused, which leaves nothing.
  auto none = f.Filter(key, "100.100.0.0/16,0.0.0.0/0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no allowed IP of peer " + key + " is left");
}

TEST(HostAllowedIPsFilter, KeepsTheServersOut) {
  // With lo as the tunnel, its network is skipped. The expected texts take each literal host to
  // look up to itself, protected as /32 and /128.
  auto f = HostAllowedIPsFilter("lo", {"203.0.113.9", "2001:db8::9"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Refusal(util::ParseCIDR("203.0.113.0/24")->net).value_or(""),
            "it overlaps 203.0.113.9/32 (the address of server 203.0.113.9)");
  EXPECT_EQ(f->Refusal(util::ParseCIDR("2001:db8::/32")->net).value_or(""),
            "it overlaps 2001:db8::9/128 (the address of server 2001:db8::9)");
  // The neighbouring /24 holds no server address, and the test takes it to be on no interface.
  EXPECT_FALSE(f->Refusal(util::ParseCIDR("203.0.114.0/24")->net));
}

}  // namespace
}  // namespace kelm::internal
