// The service as a systemd unit, where systemd runs.
#include <cstdio>
#include <map>
#include <thread>

#include "client/service/manager_linux.h"
#include "util/format.h"
#include "util/fs.h"

namespace kelm::service::detail {
namespace {

// A setting's value on one line, with systemd's specifiers kept literal.
std::string UnitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return props;
}

// systemd cannot take a path that holds one of these, neither as the
// program nor as a folder of the sandbox.
Error CheckPath(const std::string& path) {
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || b < 0x20 || b == 0x7f) {
      return util::Errorf(
          "cannot install %s as a systemd service: its path holds a quote, a backslash or a "
          "control character",
          path);
    }
  }
  return {};
}

// The folder that systemd makes for the service's state (StateDirectory=).
std::string StateFolder(const ServiceText& service) { return "/var/lib/" + service.system_name; }

bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The folders that the unit must name besides its state folder, without
// a trailing slash.
std::vector<std::string> ExtraFolders(const ServiceText& service) {
  std::vector<std::string> out;
  for (std::string f : service.writable_folders) {
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    if (!Inside(f, StateFolder(service))) out.push_back(f);
  }
  return out;
}

class SystemdManager : public Manager {
 public:
  SystemdManager(std::string name, std::string system_name, std::chrono::seconds stop_wait,
                 SystemdPaths paths)
      : name_(std::move(name)),
        unit_(system_name + ".service"),
        unit_path_(paths.unit_dir + "/" + unit_),
        stop_wait_(stop_wait),
        paths_(std::move(paths)) {}

  Result<bool> Installed() override {
    auto exists = FileExists(unit_path_);
    if (!exists || *exists) return exists;
    auto props = Show();
    if (!props) return props.error();
    return (*props)["LoadState"] != "not-found";
  }

  Error Install(const ServiceText& service) override {
    if (Error err = CheckPath(service.program)) return err;
    std::vector<std::string> folders = ExtraFolders(service);
    for (const auto& f : folders) {
      if (Error err = CheckPath(f)) return err;
    }
    // systemd refuses to start a unit that names a missing folder.
    for (const auto& f : folders) {
      if (Error err = util::MakeDirs(f, {0750})) return err;
    }
    if (Error err = WriteRootFile(unit_path_, SystemdUnit(service), 0644)) return err;
    Error err = Systemctl({"daemon-reload"});
    if (!err) err = Systemctl({"enable", unit_});
    if (err) {
      IgnoreError(RemoveFile(unit_path_), "undoing a failed install");
      IgnoreError(Systemctl({"daemon-reload"}), "undoing a failed install");
    }
    return err;
  }

  Error Uninstall() override {
    if (Error err = Systemctl({"disable", unit_})) return err;
    // A unit that had failed would stay listed as failed, and the machine
    // as degraded, after its file has gone. (systemd has forgotten one that
    // had not, and refuses to reset it.)
    auto props = Show();
    if (!props) return props.error();
    if ((*props)["ActiveState"] == "failed") {
      if (Error err = Systemctl({"reset-failed", unit_})) return err;
    }
    if (Error err = RemoveFile(unit_path_)) return err;
    return Systemctl({"daemon-reload"});
  }

  Error Start() override { return Systemctl({"start", unit_}); }

  Error Stop() override {
    if (Error err = Systemctl({"stop", "--no-block", unit_})) return err;
    auto deadline = std::chrono::steady_clock::now() + stop_wait_;
    // Not the status mapping: a unit that is still deactivating has not
    // stopped yet.
    for (;;) {
      auto props = Show();
      if (!props) return props.error();
      const std::string& state = (*props)["ActiveState"];
      if (state == "inactive" || state == "failed") return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        return util::Errorf("service %s did not stop within %v", name_, stop_wait_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Result<State> Status() override {
    auto text = ShowText();
    if (!text) return text.error();
    return ParseSystemdState(*text);
  }

 private:
  // What `systemctl show` says of the unit's load and active states.
  Result<std::string> ShowText() {
    std::vector<std::string> args = {"show", "--property=LoadState,ActiveState", unit_};
    auto outcome = RunCommand(paths_.systemctl, args);
    if (!outcome) return outcome.error();
    if (outcome->exit_status != 0) return CommandFailed(paths_.systemctl, args, *outcome);
    return outcome->out;
  }

  Result<std::map<std::string, std::string>> Show() {
    auto text = ShowText();
    if (!text) return text.error();
    return ParseProperties(*text);
  }

  Error Systemctl(const std::vector<std::string>& args) {
    return RunChecked(paths_.systemctl, args);
  }

  std::string name_;
  std::string unit_;
  std::string unit_path_;
  std::chrono::seconds stop_wait_;
  SystemdPaths paths_;
};

}  // namespace

std::string SystemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", b);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The text is laid out as it reads; the formatter would break its lines apart.
// clang-format off
std::string SystemdUnit(const ServiceText& service) {
  // The program's path is taken literally but for specifiers.
  // Appends, not a literal and a temporary: see the -Wrestrict note in
  // cmake/KelmTargets.cmake.
  std::string exec = "\"";
  exec += UnitValue(service.program);
  exec += '"';
  for (const auto& a : service.arguments) {
    exec += ' ';
    exec += SystemdQuote(a);
  }
  std::string folders;
  for (const auto& f : ExtraFolders(service)) {
    folders += "ReadWritePaths=\"";
    folders += UnitValue(f);
    folders += "\"\n";
  }
  std::string stop_timeout = std::to_string(service.stop_timeout.count());
  return "# " + UnitValue(service.description) + "\n" +
         "[Unit]\n"
         "Description=" + UnitValue(service.display_name) + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         // Started once the program runs: a start of a program that cannot
         // be run fails.
         "Type=exec\n"
         "Environment=" + kManagedVariable + "=1\n"
         "ExecStart=" + exec + "\n"
         // After a crash; a program that cannot run, or that ends by
         // itself with an error, would only fail again.
         "Restart=on-abnormal\n"
         "RestartSec=5s\n"
         // The stop request goes to kelm alone, which ends its own helper
         // processes; whatever is left when it has gone is killed, at the
         // latest when the time-out that kelm's stop waits for has run out.
         "KillMode=mixed\n"
         "TimeoutStopSec=" + stop_timeout + "s\n"
         "\n"
         // What the service needs: the tunnel device (wireguard-go, its
         // control sockets in /run/wireguard), addresses, routes and the
         // firewall (rtnetlink, nft, iptables), forwarding of a router member
         // (/proc/sys/net/ipv4), its files in its state folder and the
         // configuration's folder, DNS set through systemd-resolved (D-Bus).
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "StateDirectory=" + service.system_name + "\n"
         "StateDirectoryMode=0750\n"
         + folders +
         "RuntimeDirectory=wireguard\n"
         "RuntimeDirectoryPreserve=yes\n"
         "ReadWritePaths=/proc/sys/net/ipv4\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "BindPaths=/dev/net/tun\n"
         "DeviceAllow=/dev/net/tun rw\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "PrivateIPC=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "UMask=0077\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}
// clang-format on

Result<State> ParseSystemdState(std::string_view show_output) {
  auto props = ParseProperties(show_output);
  if (props["LoadState"] == "not-found") return ErrNotInstalled;
  const std::string& state = props["ActiveState"];
  if (state == "active" || state == "activating" || state == "reloading") return State::Running;
  if (state == "inactive" || state == "failed" || state == "deactivating") return State::Stopped;
  return util::Errorf("unknown status %v", state);
}

std::unique_ptr<Manager> NewSystemdManager(std::string name, std::string system_name,
                                           std::chrono::seconds stop_wait, SystemdPaths paths) {
  return std::make_unique<SystemdManager>(std::move(name), std::move(system_name), stop_wait,
                                          std::move(paths));
}

}  // namespace kelm::service::detail
