// The service layer: installs the program as a background service of the
// system's service manager, controls and queries it, and runs the service
// body when the manager starts it.
//
// The program hands in a Program (what runs inside the service) and a
// Config (what the manager is told about it); New picks the service
// manager that runs on this machine.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace kelm::service {

struct Config {
  // The service's name in the program's texts; the system's name for it is
  // this in lower case.
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The arguments the service runs the program with (after its own path).
  std::vector<std::string> Arguments;
  // Folders the service writes to (that of its configuration file), besides
  // the manager's own state folder for it. A manager that confines the
  // service keeps these writable; install makes those that are missing.
  std::vector<std::string> WritableFolders;
};

enum class State { Running, Stopped };

class Service;

// The service body as the layer drives it: Start when the service starts
// (it must return at once), Stop when it is asked to stop.
class Program {
 public:
  virtual ~Program() = default;
  virtual Error Start(Service& s) = 0;
  virtual Error Stop(Service& s) = 0;
};

class Service {
 public:
  virtual ~Service() = default;

  // Registers the service to start at boot, running this program file with
  // the configured arguments. Refused, with nothing written, unless root
  // alone can change the program file (cmd/trusted_program.h).
  virtual Error Install() = 0;
  // Removes the service; a running one is stopped first.
  virtual Error Uninstall() = 0;
  // Asks the manager to start the service; does not wait for the body.
  virtual Error Start() = 0;
  // Asks the service to stop and waits until it has, at most StopTimeout.
  virtual Error Stop() = 0;
  // Stop with its wait, then Start.
  virtual Error Restart() = 0;
  // Running or stopped; ErrNotInstalled when there is no such service.
  virtual Result<State> Status() = 0;
  // Runs the program: under the service manager until the manager's stop
  // request (SIGTERM), typed in a terminal until Ctrl+C or SIGTERM.
  virtual Error Run() = 0;
};

// The longest wait of Stop for the service's end.
inline constexpr std::chrono::seconds StopTimeout{20};

// Status of a service that does not exist: "the service is not installed".
extern const Error ErrNotInstalled;

// The service of the given settings on this machine's service manager.
// Fails for an empty or unusable name and when no service manager is found.
Result<std::unique_ptr<Service>> New(Program& program, const Config& config);

}  // namespace kelm::service
