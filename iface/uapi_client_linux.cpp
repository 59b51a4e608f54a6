// The device control client over the unix sockets of user-space WireGuard
// devices: one connection per request, closed at its end.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "iface/ifname.h"
#include "iface/uapi.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::iface {
namespace uapi {
namespace {

// A device that stopped answering must not hold the interface's lock for
// ever.
constexpr int kTimeoutSeconds = 10;

class SocketClient : public WGClient {
 public:
  explicit SocketClient(std::string dir) : dir_(std::move(dir)) {}

  Result<Device> GetDevice(const std::string& name) override {
    ReplyReader reply;
    if (auto err = Request(name, "get=1\n\n", reply)) return err;
    return ParseGet(reply.Text(), name);
  }

  Error ConfigureDevice(const std::string& name, const DeviceConfig& config) override {
    util::SecretString request = EncodeSet(config);
    ReplyReader reply;
    if (auto err = Request(name, request, reply)) return err;
    return ParseSet(reply.Text(), name);
  }

  Error Close() override { return Error(); }

 private:
  Error Request(const std::string& name, std::string_view request, ReplyReader& reply) {
    // The name becomes a path: a name that is no interface name names no
    // device either.
    if (!ValidInterfaceName(name)) return ErrDeviceNotExist;
    std::string path = dir_ + "/" + name + ".sock";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return ErrDeviceNotExist;
      return util::Errorf("device %s: %s", name, util::ErrnoText(errno));
    }
    // Something else in the socket's place is no device.
    if (!S_ISSOCK(st.st_mode)) return ErrDeviceNotExist;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      return util::Errorf("device %s: socket path too long", name);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    util::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return util::Errorf("device %s: %s", name, util::ErrnoText(errno));
    timeval tv{kTimeoutSeconds, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A socket file that nobody serves is what a device that died
      // leaves behind.
      if (errno == ECONNREFUSED || errno == ENOENT) return ErrDeviceNotExist;
      return util::Errorf("device %s: %s", name, util::ErrnoText(errno));
    }

    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoError(name, errno);
      sent += static_cast<size_t>(n);
    }
    util::SecretString buf(4096, '\0');
    while (!reply.Complete()) {
      ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoError(name, errno);
      if (n == 0) break;
      if (!reply.Add(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return util::Errorf("device %s: reply longer than %d MiB", name, kMaxReplySize >> 20);
      }
    }
    if (!reply.Complete())
      return util::Errorf("device %s: connection closed before the answer", name);
    return Error();
  }

  static Error IoError(const std::string& name, int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return util::Errorf("device %s: no answer within %d s", name, kTimeoutSeconds);
    }
    return util::Errorf("device %s: %s", name, util::ErrnoText(err));
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<WGClient> NewSocketClient(std::string dir) {
  return std::make_unique<SocketClient>(std::move(dir));
}

}  // namespace uapi

Result<std::unique_ptr<WGClient>> NewWGClient() {
  return uapi::NewSocketClient("/var/run/wireguard");
}

}  // namespace kelm::iface
