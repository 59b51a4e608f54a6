// A user-space WireGuard device's answers: a reply to "get=1" read into
// the device model, and a reply to "set=1" read as success or the
// device's error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iface/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto device = kelm::iface::uapi::ParseGet(reply, "wg0");
  if (device) {
    for (const auto& peer : device->Peers) {
      (void)peer.PublicKey.String();
      if (peer.Endpoint) (void)peer.Endpoint->String();
      for (const auto& net : peer.AllowedIPs) (void)net.String();
    }
  }
  (void)kelm::iface::uapi::ParseSet(reply, "wg0");
  return 0;
}
