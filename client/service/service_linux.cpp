// The service layer on Linux: the rules that hold on either service
// manager, and the run of the service body.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "client/service/manager_linux.h"
#include "cmd/trusted_program.h"
#include "util/format.h"
#include "util/signal.h"

namespace kelm::service {
namespace {

using detail::Manager;

bool IsDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The manager's name for the service: the settings' name in lower case,
// which must make a plain file and unit name.
Result<std::string> SystemName(const std::string& name) {
  if (name.empty()) return NewError("the service has no name");
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              ((c == '-' || c == '_' || c == '.') && !out.empty());
    if (!ok) return util::Errorf("%s cannot name a service on this system", name);
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

class LinuxService : public Service {
 public:
  LinuxService(Program& program, Config config, std::string system_name,
               std::unique_ptr<Manager> manager, bool managed)
      : program_(program),
        config_(std::move(config)),
        system_name_(std::move(system_name)),
        manager_(std::move(manager)),
        managed_(managed) {}

  Error Install() override {
    auto installed = manager_->Installed();
    if (!installed) return installed.error();
    if (*installed) return util::Errorf("service %s already exists", config_.Name);
    auto path = detail::ProgramPath();
    if (!path) return path.error();
    // The service runs as root at every boot: whoever may replace the
    // program file would own the machine.
    auto program = cmd::RootControlledProgram(*path);
    if (!program) return program.error();
    detail::ServiceText text{config_.Name,           system_name_, config_.DisplayName,
                             config_.Description,    *program,     config_.Arguments,
                             config_.WritableFolders};
    return manager_->Install(text);
  }

  Error Uninstall() override {
    auto installed = manager_->Installed();
    if (!installed) return installed.error();
    if (!*installed) return NotInstalled();
    // Once its script or unit has gone nothing could stop it any more. A
    // status that cannot be read must not keep the service from going.
    auto status = manager_->Status();
    if (status && *status == State::Running) {
      if (Error err = manager_->Stop()) return err;
    }
    return manager_->Uninstall();
  }

  Error Start() override {
    auto status = InstalledStatus();
    if (!status) return status.error();
    if (*status == State::Running)
      return util::Errorf("service %s is already running", config_.Name);
    return manager_->Start();
  }

  Error Stop() override {
    auto status = InstalledStatus();
    if (!status) return status.error();
    if (*status == State::Stopped) return util::Errorf("service %s is not running", config_.Name);
    return manager_->Stop();
  }

  Error Restart() override {
    if (Error err = Stop()) return err;
    return Start();
  }

  Result<State> Status() override {
    auto installed = manager_->Installed();
    if (!installed) return installed.error();
    if (!*installed) return ErrNotInstalled;
    return manager_->Status();
  }

  Error Run() override {
    // Started by the manager, the stop request is SIGTERM; typed in a
    // terminal, Ctrl+C (and SIGTERM, so that kill still ends it).
    auto signals = managed_ ? util::SignalSubscription::Subscribe({SIGTERM})
                            : util::SignalSubscription::Subscribe({SIGINT, SIGTERM});
    if (!signals) return signals.error();
    if (Error err = program_.Start(*this)) return err;
    (*signals)->Wait(Background());
    return program_.Stop(*this);
  }

 private:
  Error NotInstalled() const { return util::Errorf("service %s is not installed", config_.Name); }

  // The status of an installed service, else the error NotInstalled.
  Result<State> InstalledStatus() {
    auto installed = manager_->Installed();
    if (!installed) return installed.error();
    if (!*installed) return NotInstalled();
    return manager_->Status();
  }

  Program& program_;
  Config config_;
  std::string system_name_;
  std::unique_ptr<Manager> manager_;
  bool managed_;
};

}  // namespace

Result<std::unique_ptr<Service>> New(Program& program, const Config& config) {
  auto system_name = SystemName(config.Name);
  if (!system_name) return system_name.error();
  std::unique_ptr<Manager> manager;
  if (IsDirectory("/run/systemd/system")) {
    manager = detail::NewSystemdManager(config.Name, *system_name);
  } else if (IsDirectory("/etc/init.d")) {
    manager = detail::NewSysVManager(*system_name);
  } else {
    return NewError("no service manager found: systemd does not run and there is no /etc/init.d");
  }
  const char* marker = std::getenv(detail::kManagedVariable);
  bool managed = marker != nullptr && *marker != '\0';
  return std::unique_ptr<Service>(std::make_unique<LinuxService>(
      program, config, std::move(*system_name), std::move(manager), managed));
}

}  // namespace kelm::service
