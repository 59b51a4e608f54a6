// Inside the Linux service layer: the two service managers it drives
// (systemd, SysV init with start-stop-daemon), the texts it writes for
// them, and the few system calls they share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/service.h"

namespace kelm::service::detail {

// The variable that the unit and the init script set for the program they
// run: its presence tells `run` that the service manager started it.
inline constexpr const char* kManagedVariable = "KELM_SERVICE";

// One service as the managers write it down.
struct ServiceText {
  std::string name;         // in the program's texts ("Kelm")
  std::string system_name;  // the manager's name for it ("kelm")
  std::string display_name;
  std::string description;
  std::string program;  // absolute path of the program file
  std::vector<std::string> arguments;
  // Besides /var/lib/<system_name>, which systemd makes for the service.
  std::vector<std::string> writable_folders;
  // The manager's own time-out for a stop, after which it kills the
  // service.
  std::chrono::seconds stop_timeout = StopTimeout;
};

// How much longer than systemd's stop time-out kelm waits for a stop: the
// time systemd may take to kill what is left and record the unit as
// stopped. So kelm gives up only after systemd has.
inline constexpr std::chrono::seconds kKillGrace{5};

// One service manager, for one service. The rules shared by both (what
// may be done in which state, the texts of those refusals) are the
// caller's; a manager only does the work.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<bool> Installed() = 0;
  // Writes and registers the service for start at boot; on failure
  // removes again what it wrote.
  virtual Error Install(const ServiceText& service) = 0;
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  // Asks the service to stop and waits for its end, at most the stop bound.
  virtual Error Stop() = 0;
  virtual Result<State> Status() = 0;
};

struct SystemdPaths {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
};

// name: the settings' name, for texts; system_name: the unit's name
// without ".service"; stop_wait: the longest wait of Stop.
std::unique_ptr<Manager> NewSystemdManager(std::string name, std::string system_name,
                                           std::chrono::seconds stop_wait = StopTimeout +
                                                                            kKillGrace,
                                           SystemdPaths paths = {});
std::unique_ptr<Manager> NewSysVManager(std::string system_name);

// The unit file kelm.service.
std::string SystemdUnit(const ServiceText& service);
// One argument of a unit's command line, quoted so that systemd reads it
// back unchanged (no variable or specifier expansion, escapes for the rest).
std::string SystemdQuote(std::string_view word);
// The state of a unit from `systemctl show --property=LoadState,ActiveState`.
Result<State> ParseSystemdState(std::string_view show_output);

// The init script /etc/init.d/kelm.
std::string InitScript(const ServiceText& service);
// One word for the shell, in single quotes.
std::string ShellQuote(std::string_view word);

// The outcome of a system command that ran.
struct CommandOutcome {
  int exit_status = -1;  // -1 when the command was ended by a signal
  std::string out;       // trimmed
  std::string err;       // trimmed
};
Result<CommandOutcome> RunCommand(const std::string& program, const std::vector<std::string>& args);
// An error for a command that ran and failed: its error output, else its
// exit status.
Error CommandFailed(const std::string& program, const std::vector<std::string>& args,
                    const CommandOutcome& outcome);
// Runs the command; an error unless it ran and ended with status 0.
Error RunChecked(const std::string& program, const std::vector<std::string>& args);

// Writes the file through a temporary file in the same folder, owned by
// root with the given mode whatever the umask.
Error WriteRootFile(const std::string& path, const std::string& text, mode_t mode);
// Removes a file; one that does not exist is no error.
Error RemoveFile(const std::string& path);
Result<bool> FileExists(const std::string& path);
// The absolute path of the running program file.
Result<std::string> ProgramPath();

}  // namespace kelm::service::detail
