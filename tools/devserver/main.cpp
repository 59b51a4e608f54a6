// kelm-devserver: the development servers that tests and the demo run
// kelm against, on one loopback address.
//
//   kelm-devserver --address 127.1.2.3 --cert server.crt --key server.key
//                  [--setup-key KEY]... [--sync-timeout SECONDS]
//                  [--signal ADDR:PORT]
//
// The management service listens over HTTPS on ports 7443 (registration)
// and 443 of --address, the signal service on --signal (port 10000 of
// --address by default). It prints "ready" once all of them listen, takes
// control commands on standard input (README.md), and stops on SIGINT or
// SIGTERM.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include "tools/devserver/control.h"
#include "tools/devserver/listeners.h"
#include "tools/devserver/management_service.h"
#include "tools/devserver/stdin_loop.h"
#include "util/log.h"

namespace {

int Fail(const kelm::Error& err) {
  std::fprintf(stderr, "kelm-devserver: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelm::devserver;
  std::string address, cert, key, signal_address;
  std::vector<std::string> setup_keys;
  int sync_timeout = 30;
  CLI::App app("development servers for kelm", "kelm-devserver");
  app.add_option("--address", address, "IPv4 address to listen on")->required();
  app.add_option("--cert", cert, "PEM certificate chain of the management service")->required();
  app.add_option("--key", key, "PEM private key of the management service")->required();
  app.add_option("--setup-key", setup_keys, "a setup key that registration accepts");
  app.add_option("--sync-timeout", sync_timeout, "seconds a /v1/syncPeers request is held open");
  app.add_option("--signal", signal_address,
                 "host:port of the signal service (default: port 10000 of --address)");
  CLI11_PARSE(app, argc, argv);
  if (signal_address.empty()) signal_address = address + ":10000";

  std::signal(SIGPIPE, SIG_IGN);
  // Blocked on every thread, taken by the control loop below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto tls = TlsContext::Load(cert, key);
  if (!tls) return Fail(tls.error());
  ManagementService management{std::chrono::seconds(sync_timeout)};
  for (const auto& k : setup_keys) management.AddSetupKey(k);
  Listeners listeners(address, signal_address, *tls, management);
  if (auto err = listeners.StartManagement()) return Fail(err);
  if (auto err = listeners.StartSignal()) return Fail(err);

  std::printf("ready\n");
  std::fflush(stdout);
  RunControlLoop(stop_signals, [&](const std::string& line) {
    return HandleControlLine(management, listeners, line);
  });

  listeners.StopAll();
  kelm::log::Shutdown();
  return 0;
}
