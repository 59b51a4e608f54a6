// mesh_bench: whole-mesh figures of real kelm members in network
// namespaces, as root (bench/README.md):
//
//   mesh_bench throughput [--seconds S] [--logs DIR]
//   mesh_bench connect [--runs N] [--way lan|relayed] [--logs DIR]
//   mesh_bench idle [--peers N[,N...]] [--settle S] [--window W]
//   mesh_bench teardown [--peers N] [--logs DIR]
//   mesh_bench absent [--absent N[,N...]] [--real R] [--settle S] [--window W]
//                     [--runs K] [--log-level L] [--logs DIR]
//
// The command runs on a thread of its own; SIGINT and SIGTERM are taken
// on the main thread and stop it at its next step, after which it removes
// the namespaces and processes it made.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "bench/mesh_commands.h"
#include "bench/mesh_measure.h"
#include "tests/mesh/interruptible.h"

namespace {

constexpr const char* kUsage =
    "usage: mesh_bench throughput [--seconds S] [--logs DIR]\n"
    "       mesh_bench connect [--runs N] [--way lan|relayed] [--logs DIR]\n"
    "       mesh_bench idle [--peers N[,N...]] [--settle S] [--window W]\n"
    "       mesh_bench teardown [--peers N] [--logs DIR]\n"
    "       mesh_bench absent [--absent N[,N...]] [--real R] [--settle S] [--window W]\n"
    "                         [--runs K] [--log-level L] [--logs DIR]\n";

// "--name value" pairs after the command; false for anything else.
bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>* flags) {
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc || !flags->count(name)) return false;
    (*flags)[name] = argv[i + 1];
  }
  return true;
}

std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelm::bench;
  std::string what = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> flags;
  std::function<int()> command;
  if (what == "throughput") {
    flags = {{"--seconds", "10"}, {"--logs", ""}};
    command = [&] { return Throughput(std::atoi(flags["--seconds"].c_str()), flags["--logs"]); };
  } else if (what == "connect") {
    flags = {{"--runs", "5"}, {"--way", "lan"}, {"--logs", ""}};
    command = [&] {
      return Connect(std::atoi(flags["--runs"].c_str()), flags["--way"], flags["--logs"]);
    };
  } else if (what == "idle") {
    flags = {{"--peers", "1,10,50"}, {"--settle", "20"}, {"--window", "60"}};
    command = [&] {
      return Idle(Numbers(flags["--peers"]), std::atoi(flags["--settle"].c_str()),
                  std::atoi(flags["--window"].c_str()));
    };
  } else if (what == "teardown") {
    flags = {{"--peers", "5"}, {"--logs", ""}};
    command = [&] { return Teardown(std::atoi(flags["--peers"].c_str()), flags["--logs"]); };
  } else if (what == "absent") {
    flags = {{"--absent", "0,100,1000,10000"},
             {"--real", "2"},
             {"--settle", "40"},
             {"--window", "60"},
             {"--runs", "5"},
             {"--log-level", "error"},
             {"--logs", ""}};
    command = [&] {
      return Absent(Numbers(flags["--absent"]), std::atoi(flags["--real"].c_str()),
                    std::atoi(flags["--settle"].c_str()), std::atoi(flags["--window"].c_str()),
                    std::atoi(flags["--runs"].c_str()), flags["--log-level"], flags["--logs"]);
    };
  }
  if (!command || !ParseFlags(argc, argv, &flags)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (::geteuid() != 0) return Fail(kelm::NewError("run it as root"));
  return kelm::testmesh::RunInterruptible(command, &interrupted);
}
