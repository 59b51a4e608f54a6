// App: the object whose methods the page calls. It does nothing itself but
// run the console program `kelm` and read the configuration file that
// `kelm` writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/app_paths.h"
#include "desktop/shell/shell.h"

namespace kelm::desktop {

class App {
 public:
  // The start-up callback: keeps the shell's context and reads the paths of
  // this machine. Not bound to the page.
  void startup(std::shared_ptr<shell::Context> ctx);
  // The same with the paths given (tests point the App at their own files).
  void startup(std::shared_ptr<shell::Context> ctx, AppPaths paths);

  // `kelm service start`, `service stop`, `service status`: the output, or
  // the failure's text.
  std::string Start();
  std::string Stop();
  std::string GetStatus();
  // `kelm init --setup-key-file -` with the key, as it is, on standard
  // input.
  std::string Join(const std::string& key);
  // Whether the configuration file exists.
  bool Joined();
  // The tunnel address stored in the configuration file; when the file
  // cannot be read, sends the event "error" with the failure's text and
  // gives the empty text.
  std::string GetIP();
  // Sends the named event to the page with the text as its datum.
  void EmitNotificationEvent(const std::string& name, const std::string& text);

  // The methods offered to the page.
  std::vector<shell::Binding> Bindings();

 private:
  std::shared_ptr<shell::Context> ctx;
  std::string configPath;
  std::string exePath;
};

// An App with empty fields; startup fills them.
std::unique_ptr<App> NewApp();

}  // namespace kelm::desktop
