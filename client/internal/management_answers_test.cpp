/*
 * Checks ReadWgConf against a table of answer texts, each paired with the exact error it must
 * give, or nullptr where it must read. The table covers an "err" member (null included) and
 * addresses outside the mesh by network, by width and by family. It also covers a missing address
 * and interface names holding a pattern, a path, a space or sixteen bytes. The test then reads one
 * good answer back field by field and feeds a text that is no JSON.
 */
#include "client/internal/management_answers.h"

#include <gtest/gtest.h>

namespace kelm::internal {
namespace {

TEST(ReadWgConf, OnlyMeshAddressesAndInterfaceNames) {
  // One answer text and the whole message it must fail with.
  struct Case {
    const char* answer;
    const char* error;  // nullptr: read
  } cases[] = {
      {R"({"wgAddr":"100.100.0.5/16","ifaceName":""})", nullptr},
      {R"({"wgAddr":"100.100.7.1/24","ifaceName":"eth0"})", nullptr},
      {R"({"wgAddr":"100.100.0.5/32"})", nullptr},
      {R"({"err":null,"wgAddr":"100.100.0.5/16"})", "Peer unregistered: "},
      {R"({"err":"gone"})", "Peer unregistered: gone"},
      // A LAN address would make the host answer for it on its LAN.
      {R"({"wgAddr":"10.1.0.7/24"})",
       "refused the tunnel address \"10.1.0.7/24\" of the management service: it does not lie in "
       "100.100.0.0/16"},
      // So would a network wider than the mesh.
      {R"({"wgAddr":"100.100.0.5/8"})",
       "refused the tunnel address \"100.100.0.5/8\" of the management service: it does not lie "
       "in 100.100.0.0/16"},
      {R"({"wgAddr":"100.101.0.5/16"})",
       "refused the tunnel address \"100.101.0.5/16\" of the management service: it does not lie "
       "in 100.100.0.0/16"},
      {R"({"wgAddr":"fd00::5/64"})",
       "refused the tunnel address \"fd00::5/64\" of the management service: it does not lie in "
       "100.100.0.0/16"},
      {R"({})",
       "refused the tunnel address \"\" of the management service: it does not lie in "
       "100.100.0.0/16"},
      {R"({"wgAddr":"100.100.0.5/16","ifaceName":"eth*"})",
       "refused the routing interface name \"eth*\" of the management service: it is no "
       "interface name"},
      {R"({"wgAddr":"100.100.0.5/16","ifaceName":"../../x"})",
       "refused the routing interface name \"../../x\" of the management service: it is no "
       "interface name"},
      {R"({"wgAddr":"100.100.0.5/16","ifaceName":"a name"})",
       "refused the routing interface name \"a name\" of the management service: it is no "
       "interface name"},
      {R"({"wgAddr":"100.100.0.5/16","ifaceName":"sixteen-bytes-xx"})",
       "refused the routing interface name \"sixteen-bytes-xx\" of the management service: it is "
       "no interface name"},
  };
  for (const auto& c : cases) {
    auto conf = ReadWgConf(c.answer);
    if (c.error == nullptr) {
      // The text after << is built only when the check fails, so error() is read only from a
      // failed read.
      EXPECT_TRUE(conf) << c.answer << ": " << conf.error().Message();
    } else {
      // ASSERT stops here, so a wrongly successful result never has error() read.
      ASSERT_FALSE(conf) << c.answer;
      EXPECT_EQ(conf.error().Message(), c.error);
    }
  }
  // The table checks only that an answer reads; its fields are compared here, with the /24 address
  // kept as sent.
  auto conf = ReadWgConf(R"({"wgAddr":"100.100.7.1/24","ifaceName":"eth0"})");
  EXPECT_EQ(conf->WgAddr, "100.100.7.1/24");
  EXPECT_EQ(conf->IfaceName, "eth0");
  // A text that is no JSON fails in ParseAnswer before any member is looked at.
  EXPECT_FALSE(ReadWgConf("not json"));
}

}  // namespace
}  // namespace kelm::internal
