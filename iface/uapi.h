// The text protocol of user-space WireGuard devices: "get=1" and "set=1"
// requests of key=value lines, keys in lower-case hex, answered with
// "errno=N". Pure text work, apart from the client over a socket folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "iface/wgctrl.h"
#include "util/secret.h"

namespace kelm::iface::uapi {

// The whole request, blank line included. It holds key material, so it
// is a text that wipes itself.
util::SecretString EncodeSet(const DeviceConfig& config);

// A complete reply to "get=1" (through its closing blank line).
Result<Device> ParseGet(std::string_view reply, const std::string& name);

// A complete reply to "set=1": success, or the device's errno as an error.
Error ParseSet(std::string_view reply, const std::string& name);

// Whether the reply is complete: it ends with an "errno=" line and a
// blank line.
bool Complete(std::string_view reply);

// The longest reply that the client gathers. A reply to "get=1" takes
// about 500 bytes per peer and 30 per allowed IP, so a mesh of tens of
// thousands of members fits many times over; a device that writes without
// end is cut off here instead of growing the process.
inline constexpr size_t kMaxReplySize = 64 << 20;

// Gathers a reply from what the socket gives, piece by piece. It holds key
// material (a reply to "get=1" carries the device's private key), so every
// buffer it lets go is wiped first, also when it grows.
class ReplyReader {
 public:
  explicit ReplyReader(size_t max = kMaxReplySize) : max_(max) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds one piece; false, with nothing added, when the reply would grow
  // past the longest one.
  bool Add(std::string_view piece);
  bool Complete() const { return uapi::Complete(text_); }
  std::string_view Text() const { return text_; }

 private:
  size_t max_;
  // The reply names the device's private key.
  util::SecretString text_;
};

// A client that finds device NAME at DIR/NAME.sock.
std::unique_ptr<WGClient> NewSocketClient(std::string dir);

}  // namespace kelm::iface::uapi
