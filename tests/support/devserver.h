// The development server as a child process of a test: started on a
// loopback address of its own with a fresh CA, driven through its control
// protocol, stopped and reaped when the fixture goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"
#include "util/result.h"

namespace kelm::testnet {
class NetNs;
}

namespace kelm::testsupport {

struct DevServerOptions {
  std::vector<std::string> setup_keys = {};
  int sync_timeout_seconds = 30;
  // The address to listen on; empty: a loopback address of the test's own.
  // The server runs inside netns when that is given, else in the network
  // namespace of the thread that starts it.
  std::string address = "";
  // Where the signal service listens ("ip:port"); empty: port 10000 of
  // the address.
  std::string signal_address = "";
  const testnet::NetNs* netns = nullptr;
  // Names besides the address that its certificate carries.
  std::vector<std::string> dns_names = {};
  // Its log goes to the null device instead of standard error.
  bool quiet = false;
};

class DevServer {
 public:
  // Starts it on options.address, or else on LoopbackIp(0), or
  // LoopbackIp(1) when that is held, and waits until it listens (it prints
  // "ready"). LoopbackIp(2) stays free: an address where nothing listens.
  static Result<std::unique_ptr<DevServer>> Start(const DevServerOptions& options = {});
  ~DevServer();

  const std::string& address() const { return address_; }
  // The CA file that clients must trust (SSL_CERT_FILE).
  const std::string& ca_file() const { return pki_.ca_cert; }
  // "SSL_CERT_FILE=<ca>", for the environment of a client.
  std::string TrustEnv() const { return "SSL_CERT_FILE=" + pki_.ca_cert; }

  // Sends one control line and returns its answer line ("ok ...",
  // "error ..."); an error when the server does not answer in time.
  Result<std::string> Control(const std::string& line);
  // The same for a command that must succeed: the text after "ok" (empty
  // for a bare "ok"), or an error with the answer.
  Result<std::string> ControlOk(const std::string& line);

  // SIGTERM, then waits; the exit status (0 for a clean shutdown).
  int Stop();

 private:
  DevServer() = default;
  Result<std::string> ReadLine(int timeout_ms);

  std::unique_ptr<TempDir> dir_;
  TestPki pki_;
  std::string address_;
  std::unique_ptr<cmd::ChildProcess> child_;
  std::string pending_;
  int exit_status_ = -1;
};

}  // namespace kelm::testsupport
