// The text protocol of user-space WireGuard devices: "get=1" and "set=1"
// requests of key=value lines, keys in lower-case hex, answered with
// "errno=N". Pure text work, apart from the client over a socket folder.
#pragma once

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

// A client that finds device NAME at DIR/NAME.sock.
std::unique_ptr<WGClient> NewSocketClient(std::string dir);

}  // namespace kelm::iface::uapi
