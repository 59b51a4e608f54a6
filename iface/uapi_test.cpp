// The device control text protocol, and the socket client against a small
// stand-in device in a folder of the test's own.
#include "iface/uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelm::iface::uapi {
namespace {

// A key whose 32 bytes all equal byte, paired with Hex below.
util::Key KeyOf(uint8_t byte) {
  std::array<uint8_t, 32> b;
  b.fill(byte);
  return util::Key(b);
}

// The 64-character lower-case hex form that the protocol uses for KeyOf(byte); for example,
// Hex(0xab) is "ab" repeated 32 times.
std::string Hex(uint8_t byte) {
  char h[3];
  std::snprintf(h, sizeof h, "%02x", byte);
  std::string out;
  for (int i = 0; i < 32; ++i) out += h;
  return out;
}

// Copies the wiping text into a plain string so that gtest can compare and print it.
std::string Text(const util::SecretString& s) { return std::string(s.data(), s.size()); }

// FirewallMark holds 0 but is set, so fwmark=0 is still written. Device lines come in the fixed
// order private_key, listen_port, fwmark, replace_peers.
TEST(EncodeSet, DeviceFieldsAndReplacePeers) {
  DeviceConfig config;
  config.PrivateKey = KeyOf(0xab);
  config.ListenPort = 51820;
  config.FirewallMark = 0;
  config.ReplacePeers = true;
  EXPECT_EQ(Text(EncodeSet(config)), "set=1\nprivate_key=" + Hex(0xab) +
                                         "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n\n");
}

TEST(EncodeSet, PeerFieldsInOrder) {
  PeerConfig peer;
  peer.PublicKey = KeyOf(0x11);
  peer.PresharedKey = KeyOf(0x22);
  peer.Endpoint = util::UDPAddr{*util::IPAddr::Parse("fd00::9"), 51820};
  // duration_cast truncates, so 25900 ms becomes 25 s, not 26.
  peer.PersistentKeepaliveInterval = std::chrono::milliseconds(25900);  // whole seconds
  peer.ReplaceAllowedIPs = true;
  peer.AllowedIPs = {util::ParseCIDR("100.100.0.7/32")->net,
                     util::ParseCIDR("192.168.10.5/24")->net};
  // remove and update_only follow this peer's public_key line, and a peer without other fields
  // writes nothing more.
  PeerConfig gone;
  gone.PublicKey = KeyOf(0x33);
  gone.Remove = true;
  gone.UpdateOnly = true;
  DeviceConfig config;
  config.Peers = {peer, gone};
  EXPECT_EQ(Text(EncodeSet(config)),
            "set=1\npublic_key=" + Hex(0x11) + "\npreshared_key=" + Hex(0x22) +
                "\nendpoint=[fd00::9]:51820\npersistent_keepalive_interval=25"
                "\nreplace_allowed_ips=true\nallowed_ip=100.100.0.7/32"
                "\nallowed_ip=192.168.10.0/24\npublic_key=" +
                Hex(0x33) + "\nremove=true\nupdate_only=true\n\n");
}

// protocol_version, tx_bytes and rx_bytes are skipped, and private_key is read past without being
// kept.
TEST(ParseGet, DeviceAndPeers) {
  std::string reply =
      "private_key=" + Hex(0x77) + "\nlisten_port=40001\nfwmark=7\npublic_key=" + Hex(0x11) +
      "\npreshared_key=" + Hex(0x22) +
      "\nprotocol_version=1\nendpoint=[fd00::9]:51820\nlast_handshake_time_sec=0"
      "\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0"
      "\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8"
      "\nallowed_ip=fd12::/64\npublic_key=" +
      Hex(0x33) + "\npreshared_key=" + Hex(0) +
      "\nendpoint=198.51.100.2:9\nlast_handshake_time_sec=1765000000"
      "\nlast_handshake_time_nsec=250000000\nallowed_ip=100.100.0.7/32\nerrno=0\n\n";
  auto dev = ParseGet(reply, "wt0");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->Name, "wt0");
  EXPECT_EQ(dev->ListenPort, 40001);
  EXPECT_EQ(dev->FirewallMark, 7);
  ASSERT_EQ(dev->Peers.size(), 2u);
  const Peer& a = dev->Peers[0];
  EXPECT_TRUE(a.PublicKey == KeyOf(0x11));
  // A preshared key of 0x22 bytes differs from util::Key(), so the peer counts as having one.
  EXPECT_TRUE(a.HasPresharedKey);
  EXPECT_EQ(a.Endpoint->String(), "[fd00::9]:51820");
  EXPECT_EQ(a.PersistentKeepaliveInterval, std::chrono::seconds(25));
  // sec=0 and nsec=0 leave the time at the epoch.
  EXPECT_EQ(a.LastHandshakeTime, std::chrono::system_clock::time_point{});  // none yet
  ASSERT_EQ(a.AllowedIPs.size(), 2u);
  EXPECT_EQ(a.AllowedIPs[0].String(), "10.0.0.0/8");
  EXPECT_EQ(a.AllowedIPs[1].String(), "fd12::/64");
  const Peer& b = dev->Peers[1];
  EXPECT_FALSE(b.HasPresharedKey);
  EXPECT_EQ(b.Endpoint->String(), "198.51.100.2:9");
  // This peer sends no keepalive line, so it keeps the 0 s that ParseGet gives each new peer.
  EXPECT_EQ(b.PersistentKeepaliveInterval, std::chrono::seconds(0));
  // 1765000000 seconds plus 250000000 nanoseconds, that is, 250 ms.
  EXPECT_EQ(b.LastHandshakeTime.time_since_epoch(),
            std::chrono::seconds(1765000000) + std::chrono::milliseconds(250));

  // Without any public_key line, the reply has no peers.
  auto empty = ParseGet("listen_port=1\nerrno=0\n\n", "wt0");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Peers.empty());
}

// Each error names the key where parsing stopped, never its value. A key 63 characters long, or 66
// with "zz", fails ParseHexKey's length check. allowed_ip before any public_key has no peer to go
// to. An endpoint needs a port, and an allowed_ip needs a prefix length.
TEST(ParseGet, BadRepliesNeverEchoTheirValues) {
  std::string secret = Hex(0x5a);
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"errno=-22\n\n", "device wt0: invalid argument (errno=-22)"},
      {"listen_port=1\n\n", "device wt0: malformed reply at end"},
      {"listen_port=1\nerrno=0\n", "device wt0: malformed reply at end"},
      {"listen_port=x\nerrno=0\n\n", "device wt0: malformed reply at listen_port"},
      {"public_key=" + secret.substr(1) + "\nerrno=0\n\n",
       "device wt0: malformed reply at public_key"},
      {"public_key=" + Hex(1) + "\npreshared_key=" + secret + "zz\nerrno=0\n\n",
       "device wt0: malformed reply at preshared_key"},
      {"allowed_ip=10.0.0.0/8\nerrno=0\n\n", "device wt0: malformed reply at allowed_ip"},
      {"public_key=" + Hex(1) + "\nendpoint=nohost\nerrno=0\n\n",
       "device wt0: malformed reply at endpoint"},
      {"public_key=" + Hex(1) + "\nallowed_ip=10.0.0.0\nerrno=0\n\n",
       "device wt0: malformed reply at allowed_ip"},
      {"errno=abc\n\n", "device wt0: malformed reply at errno"},
  };
  for (const auto& c : cases) {
    auto dev = ParseGet(c.reply, "wt0");
    ASSERT_FALSE(dev.ok()) << c.reply;
    EXPECT_EQ(dev.error().Message(), c.error);
    // Twenty hex characters from inside the secret must not show up anywhere in the message.
    EXPECT_EQ(dev.error().Message().find(secret.substr(2, 20)), std::string::npos);
  }
}

// The handshake time only tells the keep-alive that a handshake happened:
// a value that does not fit is skipped for its peer and the rest of the
// reply is read as usual.
TEST(ParseGet, HandshakeTimes) {
  using namespace std::chrono_literals;
  // Each case goes into the first peer. A skipped line leaves that part of the time as it was:
  // "-1" and "12x" are refused but nsec=7 still applies; the largest int64 is past the clock's
  // last whole second; twenty nines do not fit int64; nsec=1000000000 is out of range; and, as
  // this test expects, ParseNumber refuses "+1", so the first second value stands.
  struct Case {
    std::string lines;
    std::chrono::nanoseconds since_epoch;
  } cases[] = {
      {"last_handshake_time_sec=1765000000\nlast_handshake_time_nsec=5\n", 1765000000s + 5ns},
      {"last_handshake_time_nsec=5\nlast_handshake_time_sec=1765000000\n", 1765000000s + 5ns},
      // Past 32 bits (the year 2106 on), as 64-bit devices write it.
      {"last_handshake_time_sec=4294967296\n", 4294967296s},
      {"last_handshake_time_sec=-1\nlast_handshake_time_nsec=7\n", 7ns},
      {"last_handshake_time_sec=9223372036854775807\n", 0ns},
      {"last_handshake_time_sec=99999999999999999999\n", 0ns},
      {"last_handshake_time_sec=12x\nlast_handshake_time_nsec=\n", 0ns},
      {"last_handshake_time_sec=1765000000\nlast_handshake_time_nsec=1000000000\n", 1765000000s},
      {"last_handshake_time_sec=1765000000\nlast_handshake_time_sec=+1\n", 1765000000s},
  };
  for (const auto& c : cases) {
    // An allowed_ip after the case's lines and a second peer with sec=3 show that a skipped value
    // neither stops the parse nor carries over to the next peer.
    std::string reply = "public_key=" + Hex(1) + "\n" + c.lines +
                        "allowed_ip=10.0.0.0/8\npublic_key=" + Hex(2) +
                        "\nlast_handshake_time_sec=3\nerrno=0\n\n";
    auto dev = ParseGet(reply, "wt0");
    ASSERT_TRUE(dev) << c.lines << dev.error().Message();
    ASSERT_EQ(dev->Peers.size(), 2u) << c.lines;
    EXPECT_EQ(dev->Peers[0].LastHandshakeTime.time_since_epoch(), c.since_epoch) << c.lines;
    EXPECT_EQ(dev->Peers[0].AllowedIPs.size(), 1u) << c.lines;
    EXPECT_EQ(dev->Peers[1].LastHandshakeTime.time_since_epoch(), 3s) << c.lines;
  }

  // Outside any peer they are not kept, whatever they hold.
  auto dev = ParseGet(
      "last_handshake_time_sec=x\nlast_handshake_time_nsec=9\nlisten_port=7\n"
      "public_key=" +
          Hex(1) + "\nerrno=0\n\n",
      "wt0");
  // Before any public_key, the handshake keys go to the peer == nullptr branch, which refuses only
  // the four peer keys it lists, so even "x" is passed over.
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->ListenPort, 7);
  EXPECT_EQ(dev->Peers.at(0).LastHandshakeTime, std::chrono::system_clock::time_point{});
}

TEST(ParseSet, Errno) {
  // errno=0 gives no error. -98 is looked up as 98, and the message keeps the sign. An empty reply
  // fails Complete and is reported "at end".
  EXPECT_FALSE(ParseSet("errno=0\n\n", "wt0"));
  EXPECT_EQ(ParseSet("errno=-98\n\n", "wt0").Message(),
            "device wt0: address already in use (errno=-98)");
  EXPECT_EQ(ParseSet("", "wt0").Message(), "device wt0: malformed reply at end");
}

TEST(ReplyReader, GathersPiecesUpToTheLongestReply) {
  // "listen_port=1\n" is 14 bytes, "" adds none and "e" makes 15. The next 8 bytes would make 23,
  // more than 16, so they are refused whole. "r" makes exactly 16, and a further byte would be 17.
  ReplyReader reply(16);
  for (const char* piece : {"listen_port=1\n", "", "e"}) {
    EXPECT_TRUE(reply.Add(piece)) << piece;
    EXPECT_FALSE(reply.Complete()) << piece;
  }
  // One byte too many is refused whole, and what was there stays.
  EXPECT_FALSE(reply.Add("rrno=0\n\n"));
  EXPECT_EQ(reply.Text(), "listen_port=1\ne");
  EXPECT_TRUE(reply.Add("r"));  // exactly the longest
  EXPECT_FALSE(reply.Add("r"));
  EXPECT_EQ(reply.Text(), "listen_port=1\ner");

  // "errno=0\n\n" is exactly 9 bytes and already complete; a tenth byte is refused.
  ReplyReader exact(9);
  EXPECT_TRUE(exact.Add("errno=0\n"));
  EXPECT_TRUE(exact.Add("\n"));
  EXPECT_TRUE(exact.Complete());
  EXPECT_FALSE(exact.Add("\n"));
  EXPECT_EQ(exact.Text(), "errno=0\n\n");
}

// A folder of the test's own in which a stand-in device may answer.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelm-uapi-test-XXXXXX";
    // mkdtemp makes a fresh folder for each test, and the client looks for its sockets there.
    dir_ = mkdtemp(tmpl);
    client_ = NewSocketClient(dir_);
  }
  void TearDown() override {
    // The server thread is joined before the folder goes, since destroying a std::thread that is
    // still joinable calls std::terminate.
    if (server_.joinable()) server_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Listens on NAME.sock; returns the listening descriptor.
  int Listen(const std::string& name) {
    // The socket file stays in the folder after the descriptor is closed, which is what the
    // "stale" case relies on.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/" + name + ".sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }

  // Serves one request with the given reply; the request lands in
  // request_.
  void Serve(const std::string& name, std::string reply) {
    // The server reads until the first blank line, which ends both get and set requests, then
    // writes the reply, or nothing when it is empty. It then closes both descriptors, so the
    // client sees the end of the stream. request_ is written on the server thread and must be read
    // only after join.
    int fd = Listen(name);
    server_ = std::thread([this, fd, reply] {
      int conn = accept(fd, nullptr, nullptr);
      char buf[4096];
      while (request_.find("\n\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (!reply.empty()) {
        EXPECT_EQ(write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      }
      close(conn);
      close(fd);
    });
  }

  std::string dir_;
  std::unique_ptr<WGClient> client_;
  std::thread server_;
  std::string request_;
};

TEST_F(SocketDir, WhatIsNoDevice) {
  // Nothing there; a plain file; a socket file that nobody serves.
  std::ofstream(dir_ + "/plain.sock") << "x";
  // Closing the listener leaves a socket file that refuses connections.
  close(Listen("stale"));
  // missing fails lstat with ENOENT, plain is no socket, and stale is refused by connect; all
  // three come back as ErrDeviceNotExist.
  for (const char* name : {"missing", "plain", "stale"}) {
    auto dev = client_->GetDevice(name);
    ASSERT_FALSE(dev.ok()) << name;
    EXPECT_TRUE(dev.error().Is(ErrDeviceNotExist)) << name << ": " << dev.error().Message();
    // An empty config fails the same way, before any request is sent.
    EXPECT_TRUE(client_->ConfigureDevice(name, {}).Is(ErrDeviceNotExist)) << name;
  }
}

TEST_F(SocketDir, GetSpeaksTheProtocol) {
  Serve("wt0", "listen_port=51820\nerrno=0\n\n");
  auto dev = client_->GetDevice("wt0");
  // Joined before request_ is read, so the server's writes to it are complete.
  server_.join();
  EXPECT_EQ(request_, "get=1\n\n");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->ListenPort, 51820);
}

TEST_F(SocketDir, SetErrnoBecomesAnError) {
  Serve("wt0", "errno=-22\n\n");
  DeviceConfig config;
  config.ListenPort = 1;
  Error err = client_->ConfigureDevice("wt0", config);
  server_.join();
  // Only listen_port is set, so the request is set=1, that one line and the blank line.
  EXPECT_EQ(request_, "set=1\nlisten_port=1\n\n");
  EXPECT_EQ(err.Message(), "device wt0: invalid argument (errno=-22)");
}

// A device that writes without end is cut off at the longest reply.
TEST_F(SocketDir, EndlessReplyIsCutOff) {
  int fd = Listen("wt0");
  // The server writes 64 KiB chunks until send fails, which happens once the client gives up and
  // closes its socket. MSG_NOSIGNAL keeps that failure from raising SIGPIPE in the test process.
  server_ = std::thread([fd] {
    int conn = accept(fd, nullptr, nullptr);
    std::string chunk(1 << 16, 'a');
    while (send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    close(conn);
    close(fd);
  });
  auto dev = client_->GetDevice("wt0");
  ASSERT_FALSE(dev.ok());
  // The 64 comes from kMaxReplySize >> 20.
  EXPECT_EQ(dev.error().Message(), "device wt0: reply longer than 64 MiB");
}

TEST_F(SocketDir, ConnectionClosedWithoutAnswer) {
  // With an empty reply, the server closes right after reading the request, so recv returns 0
  // before any errno line has arrived.
  Serve("wt0", "");
  auto dev = client_->GetDevice("wt0");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().Message(), "device wt0: connection closed before the answer");
}

}  // namespace
}  // namespace kelm::iface::uapi
