// A user-space WireGuard device's reply as the control client gathers it
// from its socket, piece by piece, up to its end or the longest reply it
// takes, and then reads it. The first two bytes choose the size of the
// pieces (1 to 256) and the longest reply (16 to 4,096 bytes), so that
// the cut-off is reached too; the rest is what the device writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iface/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelm::iface::uapi::ReplyReader;
  if (size < 2) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const size_t longest = 16 * (size_t{data[1]} + 1);
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  ReplyReader reply(longest);
  size_t given = 0;
  bool cut = false;
  while (!reply.Complete() && given < stream.size()) {
    std::string_view next = stream.substr(given, piece);
    if (!reply.Add(next)) {
      // Refused whole: what was there stays, and the reply would have
      // passed the longest.
      if (reply.Text() != stream.substr(0, given) || given + next.size() <= longest) {
        __builtin_trap();
      }
      cut = true;
      break;
    }
    given += next.size();
  }
  if (reply.Text().size() > longest) __builtin_trap();
  if (!cut && reply.Text() != stream.substr(0, given)) __builtin_trap();
  // The client reads only a complete reply.
  if (!reply.Complete()) return 0;
  auto device = kelm::iface::uapi::ParseGet(reply.Text(), "wg0");
  if (device) {
    for (const auto& peer : device->Peers) (void)peer.LastHandshakeTime.time_since_epoch();
  }
  (void)kelm::iface::uapi::ParseSet(reply.Text(), "wg0");
  return 0;
}
