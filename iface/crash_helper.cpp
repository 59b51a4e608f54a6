// For the system tests: makes a device from a thread that ends at once,
// prints "ready PID" (PID: its wireguard-go) and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "iface/iface.h"
#include "tests/net/netns.h"

int main(int argc, char** argv) {
  using namespace kelm;
  if (argc != 2) return 2;
  auto ns = testnet::NetNs::Create();
  if (!ns) return 3;
  std::shared_ptr<iface::WGIface> wg;
  Error err = (*ns)->Run([&] {
    auto [made, parse_err] = iface::NewWGIFace(argv[1], "100.100.0.1/24", 1280);
    if (!made->Create()) wg = made;
  });
  auto children = testnet::LiveChildren();
  if (err || !wg || children.size() != 1) return 4;
  std::printf("ready %d\n", static_cast<int>(children[0]));
  std::fflush(stdout);
  for (;;) pause();
}
