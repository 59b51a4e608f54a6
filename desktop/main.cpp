// kelm-ui: the desktop window that joins a network and starts and stops the
// background service, by running kelm.
#include <cstdio>

#include "desktop/app.h"
#include "desktop/shell/shell.h"

int main() {
  using namespace kelm::desktop;
  auto app = NewApp();

  shell::Options options;
  options.title = "Kelm-新一代超级网络";
  options.width = 512;
  options.height = 384;
  options.disable_resize = true;
  options.frameless = false;
  options.background = {0, 0, 0, 0};
  options.assets = "/kelm/desktop/dist";
  options.on_startup = [&app](std::shared_ptr<shell::Context> ctx) {
    app->startup(std::move(ctx));
  };
  options.object = "App";
  options.bindings = app->Bindings();
  options.linux_options.icon = "/kelm/desktop/kelm.png";

  if (kelm::Error err = shell::Run(options)) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
