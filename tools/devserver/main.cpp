// kelm-devserver: the development servers that tests and the demo run
// kelm against, on one loopback address.
//
//   kelm-devserver --address 127.1.2.3 [--signal ADDR:PORT]
//
// The signal service listens on --signal (port 10000 of --address by
// default). It prints "ready" once it listens and stops on SIGINT or
// SIGTERM.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include "tools/devserver/signal_server.h"
#include "util/log.h"

int main(int argc, char** argv) {
  using namespace kelm::devserver;
  std::string address, signal_address;
  CLI::App app("development servers for kelm", "kelm-devserver");
  app.add_option("--address", address, "IPv4 address to listen on")->required();
  app.add_option("--signal", signal_address,
                 "host:port of the signal service (default: port 10000 of --address)");
  CLI11_PARSE(app, argc, argv);
  if (signal_address.empty()) signal_address = address + ":10000";

  std::signal(SIGPIPE, SIG_IGN);
  // Blocked on every thread, taken by the wait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto signal = SignalServer::Start(signal_address);
  if (!signal) {
    std::fprintf(stderr, "kelm-devserver: %s\n", signal.error().Message().c_str());
    return 1;
  }

  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);

  (*signal)->Stop();
  kelm::log::Shutdown();
  return 0;
}
