#include "iface/uapi.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/strings.h"

namespace kelm::iface::uapi {
namespace {

util::SecretString Hex(const util::Key& key) {
  util::SecretString out(util::Key::kSize * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), key.data(), util::Key::kSize);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<util::Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != util::Key::kSize * 2) return std::nullopt;
  util::Key key;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(key.data(), util::Key::kSize, hex.data(), hex.size(), nullptr, &len, &end) !=
          0 ||
      len != util::Key::kSize || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return key;
}

std::optional<util::UDPAddr> ParseEndpoint(std::string_view text) {
  auto parts = util::SplitHostPort(text);
  if (!parts) return std::nullopt;
  auto ip = util::IPAddr::Parse(parts->first);
  auto port = util::ParseNumber<uint16_t>(parts->second);
  if (!ip || !port) return std::nullopt;
  return util::UDPAddr{*ip, *port};
}

// One "key=value" line of a reply; false at the end of the text.
bool NextLine(std::string_view& rest, std::string_view& key, std::string_view& value) {
  if (rest.empty()) return false;
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  auto eq = line.find('=');
  key = line.substr(0, eq);
  value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
  return true;
}

Error Malformed(const std::string& name, std::string_view key) {
  // The value is left out: it may be key material.
  return util::Errorf("device %s: malformed reply at %s", name, std::string(key));
}

Error ErrnoError(const std::string& name, std::string_view value) {
  auto code = util::ParseNumber<int>(value);
  if (!code) return Malformed(name, "errno");
  if (*code == 0) return Error();
  return util::Errorf("device %s: %s (errno=%d)", name, util::ErrnoText(std::abs(*code)), *code);
}

// One of the two lines of a peer's last handshake, in either order: seconds
// since the epoch (64-bit, as devices write them) and their fraction in
// nanoseconds. The time is only a hint for the keep-alive, so a value that
// is no such number, or that the clock cannot hold, is skipped and leaves
// the time as it was rather than failing the whole reply.
void SetHandshakeTime(Peer& peer, std::string_view key, std::string_view value) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  auto n = util::ParseNumber<int64_t>(value);
  if (!n || *n < 0) return;
  auto& t = peer.LastHandshakeTime;
  auto whole = floor<seconds>(t.time_since_epoch());
  if (key == "last_handshake_time_sec") {
    // A second short of the clock's end, so that the fraction still fits.
    if (*n >= floor<seconds>(system_clock::duration::max()).count()) return;
    t = system_clock::time_point(seconds(*n)) + (t.time_since_epoch() - whole);
  } else {
    if (*n >= 1000000000) return;
    t = system_clock::time_point(whole) +
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(*n));
  }
}

}  // namespace

util::SecretString EncodeSet(const DeviceConfig& config) {
  util::SecretString req = "set=1\n";
  auto line = [&](std::string_view key, std::string_view value) {
    req.append(key).append("=").append(value).append("\n");
  };
  if (config.PrivateKey) line("private_key", Hex(*config.PrivateKey));
  if (config.ListenPort) line("listen_port", std::to_string(*config.ListenPort));
  if (config.FirewallMark) line("fwmark", std::to_string(*config.FirewallMark));
  if (config.ReplacePeers) line("replace_peers", "true");
  for (const auto& peer : config.Peers) {
    line("public_key", Hex(peer.PublicKey));
    if (peer.Remove) line("remove", "true");
    if (peer.UpdateOnly) line("update_only", "true");
    if (peer.PresharedKey) line("preshared_key", Hex(*peer.PresharedKey));
    if (peer.Endpoint) line("endpoint", peer.Endpoint->String());
    if (peer.PersistentKeepaliveInterval) {
      auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(*peer.PersistentKeepaliveInterval)
              .count();
      line("persistent_keepalive_interval", std::to_string(std::clamp<int64_t>(secs, 0, 65535)));
    }
    if (peer.ReplaceAllowedIPs) line("replace_allowed_ips", "true");
    for (const auto& net : peer.AllowedIPs) line("allowed_ip", net.String());
  }
  req += "\n";
  return req;
}

bool Complete(std::string_view reply) {
  if (reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") return false;
  std::string_view body = reply.substr(0, reply.size() - 2);
  auto nl = body.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
  return last.starts_with("errno=");
}

bool ReplyReader::Add(std::string_view piece) {
  if (piece.size() > max_ - text_.size()) return false;
  // The buffers that the text grows out of are wiped by its allocator.
  text_.append(piece);
  return true;
}

Result<Device> ParseGet(std::string_view reply, const std::string& name) {
  if (!Complete(reply)) return Malformed(name, "end");
  Device dev;
  dev.Name = name;
  Peer* peer = nullptr;
  std::string_view rest = reply, key, value;
  while (NextLine(rest, key, value)) {
    if (key.empty()) break;  // the closing blank line
    if (key == "errno") {
      if (auto err = ErrnoError(name, value)) return err;
    } else if (key == "private_key") {
      // Not read out: nothing here needs the device's own secret.
    } else if (key == "listen_port") {
      auto port = util::ParseNumber<uint16_t>(value);
      if (!port) return Malformed(name, key);
      dev.ListenPort = *port;
    } else if (key == "fwmark") {
      auto mark = util::ParseNumber<uint32_t>(value);
      if (!mark) return Malformed(name, key);
      dev.FirewallMark = static_cast<int>(*mark);
    } else if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return Malformed(name, key);
      dev.Peers.push_back(Peer{*k, false, std::nullopt, std::chrono::seconds(0), {}, {}});
      peer = &dev.Peers.back();
    } else if (peer == nullptr) {
      // Every other key belongs to a peer; unknown device keys are skipped.
      // Handshake times are not kept there.
      if (key == "preshared_key" || key == "endpoint" || key == "allowed_ip" ||
          key == "persistent_keepalive_interval") {
        return Malformed(name, key);
      }
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return Malformed(name, key);
      peer->HasPresharedKey = *k != util::Key();
    } else if (key == "endpoint") {
      auto ep = ParseEndpoint(value);
      if (!ep) return Malformed(name, key);
      peer->Endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto secs = util::ParseNumber<uint16_t>(value);
      if (!secs) return Malformed(name, key);
      peer->PersistentKeepaliveInterval = std::chrono::seconds(*secs);
    } else if (key == "allowed_ip") {
      auto cidr = util::ParseCIDR(value);
      if (!cidr) return Malformed(name, key);
      peer->AllowedIPs.push_back(cidr->net);
    } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
      SetHandshakeTime(*peer, key, value);
    }
    // Counters and the protocol version are not kept.
  }
  return dev;
}

Error ParseSet(std::string_view reply, const std::string& name) {
  if (!Complete(reply)) return Malformed(name, "end");
  std::string_view rest = reply, key, value;
  while (NextLine(rest, key, value)) {
    if (key == "errno") return ErrnoError(name, value);
  }
  return Malformed(name, "errno");
}

}  // namespace kelm::iface::uapi
