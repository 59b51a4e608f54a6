#include "desktop/app.h"

#include "desktop/detail/exec.h"
#include "util/fs.h"
#include "util/json_file.h"

namespace kelm::desktop {

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::startup(std::shared_ptr<shell::Context> context) {
  startup(std::move(context), DefaultAppPaths());
}

void App::startup(std::shared_ptr<shell::Context> context, AppPaths paths) {
  ctx = std::move(context);
  configPath = std::move(paths.configPath);
  exePath = std::move(paths.exePath);
}

std::string App::Start() { return run(exePath, {"service", "start"}); }

std::string App::Stop() { return run(exePath, {"service", "stop"}); }

std::string App::GetStatus() { return run(exePath, {"service", "status"}); }

// The key goes on standard input, never into the argument list, which every
// local user may read while kelm runs. kelm takes off one line end, so the
// key arrives as it was entered.
std::string App::Join(const std::string& key) {
  return run(exePath, {"init", "--setup-key-file", "-"}, key + "\n");
}

bool App::Joined() {
  auto info = util::StatPath(configPath);
  return info && *info;
}

std::string App::GetIP() {
  auto text = util::ReadFile(configPath);
  if (!text) {
    EmitNotificationEvent("error", text.error().Message());
    return "";
  }
  // A file that is not a JSON object holds no address.
  auto config = util::ParseJson(*text);
  if (!config || !config->is_object()) return "";
  auto addr = config->find("WgAddr");
  if (addr == config->end() || addr->is_null()) return "";
  return addr->is_string() ? addr->get<std::string>() : addr->dump();
}

void App::EmitNotificationEvent(const std::string& name, const std::string& text) {
  if (ctx) ctx->EmitEvent(name, text);
}

std::vector<shell::Binding> App::Bindings() {
  return {
      shell::Bind<>("Start", [this] { return Start(); }),
      shell::Bind<>("Stop", [this] { return Stop(); }),
      shell::Bind<>("GetStatus", [this] { return GetStatus(); }),
      shell::Bind<std::string>("Join", [this](const std::string& key) { return Join(key); }),
      shell::Bind<>("Joined", [this] { return Joined(); }),
      shell::Bind<>("GetIP", [this] { return GetIP(); }),
      shell::Bind<std::string, std::string>(
          "EmitNotificationEvent",
          [this](const std::string& name, const std::string& text) {
            EmitNotificationEvent(name, text);
          }),
  };
}

}  // namespace kelm::desktop
