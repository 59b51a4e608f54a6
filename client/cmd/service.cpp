// The service commands: install, control and run kelm as a background
// service.
#include "client/cmd/detail/handlers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "client/cmd/detail/service_program.h"
#include "util/core_dumps.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::cli {
namespace {

void Write(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One subcommand: a fresh program and service object, the operation, and
// on success its text on standard output.
Error control(const Flags& flags, const service::Config& config,
              const std::function<Error(service::Service&)>& operation, const char* done,
              bool echo_error = false) {
  program p(flags);
  auto s = newSVC(p, config);
  if (Error err = operation(*s)) {
    if (echo_error) Write(stderr, err.Message() + "\n");
    return err;
  }
  Write(stdout, std::string(done) + "\n");
  return {};
}

}  // namespace

Error serviceRunCmd(const Flags& flags) {
  // First of all, before any key is read: an abort must not write the
  // keys to disk.
  if (Error err = util::DisableCoreDumps()) log::Warnf("%v", err);
  program p(flags);
  auto s = newSVC(p, newSVCConfig());
  if (Error err = s->Run()) return err;
  Write(stdout, "KeLm service is running");
  if (!p.bodyEnded()) {
    // The service has stopped and given the client its second; a body
    // that is still busy ends with the process.
    log::Shutdown();
    std::_Exit(0);
  }
  return {};
}

Error serviceStartCmd(const Flags& flags) {
  return control(flags, newSVCConfig(), &service::Service::Start, "KeLm service has been started",
                 true);
}

Error serviceStopCmd(const Flags& flags) {
  return control(flags, newSVCConfig(), &service::Service::Stop, "KeLm service has been stopped");
}

Error serviceRestartCmd(const Flags& flags) {
  return control(flags, newSVCConfig(), &service::Service::Restart,
                 "KeLm service has been restarted");
}

Error serviceStatusCmd(const Flags& flags) {
  program p(flags);
  auto s = newSVC(p, newSVCConfig());
  auto status = s->Status();
  if (!status) return status.error();
  Write(stdout,
        *status == service::State::Running ? "KeLm service Running\n" : "KeLm service Stopped\n");
  return {};
}

Error serviceInstallCmd(const Flags& flags) {
  // The service does not run in the folder of the install: a relative path
  // is taken from here.
  std::error_code ec;
  std::filesystem::path config_path = std::filesystem::absolute(flags.ConfigPath, ec);
  if (ec) {
    Error err = util::Errorf("cannot find the folder of %s: %s", flags.ConfigPath, ec.message());
    Write(stderr, err.Message() + "\n");
    return err;
  }
  config_path = config_path.lexically_normal();
  service::Config config = newSVCConfig();
  config.Arguments = {"service", "run", "--config", config_path.string()};
  config.WritableFolders = {config_path.parent_path().string()};
  return control(flags, config, &service::Service::Install, "KeLm service has been installed",
                 true);
}

Error serviceUninstallCmd(const Flags& flags) {
  return control(flags, newSVCConfig(), &service::Service::Uninstall, "KeLm has been uninstalled");
}

}  // namespace kelm::cli
