/*
 * Runs the system's turnserver as a child process in a given network namespace. StartIn turns the
 * arguments into a command line and spawn options that discard output and kill the child with its
 * parent. It starts the child through the namespace, then probes from inside that namespace with
 * STUN binding requests until the server answers. The destructor stops the child.
 */
#include "ice/testing/turn_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "util/format.h"

namespace kelm::ice::testing {

// Each round sends one request and then polls for up to 100 ms. A timeout of 10000 therefore
// allows about 100 tries. The socket is closed on every path once it exists.
bool StunAnswers(const std::string& ip, int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  // A binding request: type 1, no attributes, the magic cookie, an id.
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'k', 'e',
                     'l',  'm',  't',  'e',  's',  't',  's',  't',  'u', 'n'};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      uint8_t buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Only a reply of at least 20 bytes whose first two bytes are both 0x01 counts as an answer.
      // Anything else is ignored and the loop sends again.
      ok = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
    }
  }
  close(fd);
  return ok;
}

namespace {

std::vector<std::string> Args(const std::vector<std::string>& listen, const std::string& relay,
                              int port, const std::string& user, const std::string& password) {
  std::vector<std::string> args = {"-n"};
  for (const auto& ip : listen) args.push_back("--listening-ip=" + ip);
  std::vector<std::string> rest = {"--relay-ip=" + relay,
                                   util::Sprintf("--listening-port=%d", port),
                                   "--user=" + user + ":" + password,
                                   "--realm=kelm",
                                   "--lt-cred-mech",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-cli",
                                   "--no-stdout-log",
                                   "--log-file=/dev/null",
                                   "--pidfile=/dev/null"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

cmd::SpawnOptions Options(std::vector<std::string> args) {
  cmd::SpawnOptions options;
  options.name = "turnserver";
  options.args = std::move(args);
  options.stdout_mode = cmd::StdStream::kNull;
  options.stderr_mode = cmd::StdStream::kNull;
  options.kill_with_parent = true;
  return options;
}

}  // namespace

Result<std::unique_ptr<TurnServer>> TurnServer::StartIn(const testnet::NetNs& ns,
                                                        const std::vector<std::string>& listen,
                                                        const std::string& relay, int port,
                                                        const std::string& user,
                                                        const std::string& password) {
  auto child = ns.Start(Options(Args(listen, relay, port, user, password)));
  if (!child) return child.error();
  // The constructor is private, so new is used here and make_unique cannot be.
  std::unique_ptr<TurnServer> server(new TurnServer());
  // listen must not be empty: its first address is the one reported by ip() and the one probed.
  server->ip_ = listen.front();
  server->port_ = port;
  server->child_ = std::move(*child);
  bool up = false;
  // The probe runs through ns.Run so its socket lives in the server's namespace. On either failure
  // return, server is dropped, and its destructor stops the child.
  if (Error err = ns.Run([&] { up = StunAnswers(listen.front(), port, 10000); })) return err;
  if (!up) return NewError("turnserver did not come up");
  return server;
}

TurnServer::~TurnServer() {
  if (child_) child_->Stop(2000);
}

}  // namespace kelm::ice::testing
