// The service as a SysV init script driven by start-stop-daemon, where
// systemd does not run.
#include "client/service/manager_linux.h"
#include "util/format.h"

namespace kelm::service::detail {
namespace {

// Turns line breaks into blanks, so a display name or description cannot end its LSB header
// comment and start a line the shell would run.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Drives an init script at /etc/init.d/<system_name> that is registered with update-rc.d. Whether
// the script exists is all that Installed checks.
class SysVManager : public Manager {
 public:
  explicit SysVManager(std::string system_name)
      : system_name_(std::move(system_name)), script_("/etc/init.d/" + system_name_) {}

  Result<bool> Installed() override { return FileExists(script_); }

  // The script gets mode 0755 so that it can be run, and is then registered for the default
  // runlevels. If registration fails, the script is removed and any partial registration is
  // undone; errors from that undo are ignored, so the caller sees the original failure.
  Error Install(const ServiceText& service) override {
    if (Error err = WriteRootFile(script_, InitScript(service), 0755)) return err;
    if (Error err = RunChecked("update-rc.d", {system_name_, "defaults"})) {
      IgnoreError(RemoveFile(script_), "undoing a failed install");
      IgnoreError(RunCommand("update-rc.d", {system_name_, "remove"}), "undoing a failed install");
      return err;
    }
    return {};
  }

  // The script goes first, because update-rc.d's remove refuses a script that still exists unless
  // it is forced. Install's undo follows the same order.
  Error Uninstall() override {
    if (Error err = RemoveFile(script_)) return err;
    return RunChecked("update-rc.d", {system_name_, "remove"});
  }

  // When these fail, the message carries the script's standard error through CommandFailed, such
  // as "'service Kelm' is already running".
  Error Start() override { return RunChecked(script_, {"start"}); }
  Error Stop() override { return RunChecked(script_, {"stop"}); }

  // Unlike Start and Stop, a nonzero exit here is no failure: the status action's exit code is the
  // state itself.
  Result<State> Status() override {
    auto outcome = RunCommand(script_, {"status"});
    if (!outcome) return outcome.error();
    // The init script's status codes: 0 running, 1 dead with a pid file
    // left, 3 not running.
    switch (outcome->exit_status) {
      case 0: return State::Running;
      case 1:
      case 3: return State::Stopped;
      // Any other code, for example a start-stop-daemon status that cannot be determined, is
      // reported with its number.
      default: return util::Errorf("unknown status %v", outcome->exit_status);
    }
  }

 private:
  // The name that update-rc.d registers and removes.
  std::string system_name_;
  // The full path of the init script, built once from system_name_.
  std::string script_;
};

}  // namespace

// Wraps the word in single quotes, inside which the shell takes every byte literally. An embedded
// quote becomes '\'': close the quoting, add an escaped quote, reopen. For example, it's becomes
// 'it'\''s', and an empty word becomes ''.
std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The script is laid out as it reads; the formatter would break its lines apart.
// clang-format off
std::string InitScript(const ServiceText& s) {
  // Each argument carries a leading blank, because the arguments follow the "--" that ends
  // start-stop-daemon's own options.
  std::string args;
  // Appends, not a literal and a temporary: see the -Wrestrict note in
  // cmake/KelmTargets.cmake.
  for (const auto& a : s.arguments) {
    args += ' ';
    args += ShellQuote(a);
  }
  // Whole seconds for --retry TERM/<n>: TERM is sent, then the script waits up to n seconds for
  // the process to end.
  std::string timeout = std::to_string(s.stop_timeout.count());
  // Quoted once here, so that every message line can refer to it as "$SERVICE".
  std::string service = ShellQuote("service " + s.name);
  // The same bound in readable form for the "did not stop within" message, for example 20s.
  std::string bound = util::DurationString(s.stop_timeout);
  // The exit codes run as follows. On start, a 1 from start-stop-daemon means already running.
  // Restart turns a failed start after a successful stop into 3, which exits 1 without a stop
  // message. Stop's 1 and 2 are explained by stop_failed. The status action passes
  // start-stop-daemon's code straight through to Status.
  return "#!/bin/sh\n"
         "### BEGIN INIT INFO\n"
         "# Provides:          " + s.system_name + "\n"
         "# Required-Start:    $remote_fs\n"
         "# Required-Stop:     $remote_fs\n"
         "# Default-Start:     2 3 4 5\n"
         "# Default-Stop:      0 1 6\n"
         "# Short-Description: " + OneLine(s.display_name) + "\n"
         "# Description:       " + OneLine(s.description) + "\n"
         "### END INIT INFO\n"
         "\n"
         "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n"
         "DAEMON=" + ShellQuote(s.program) + "\n"
         "PIDFILE=/run/" + s.system_name + ".pid\n"
         "SERVICE=" + service + "\n"
         "" + kManagedVariable + "=1\n"
         "export " + kManagedVariable + "\n"
         "LOCKFILE=/run/" + s.system_name + ".lock\n"
         "umask 022\n"
         "\n"
         "# locked MODE COMMAND...: the command with the lock held alone (-x) or\n"
         "# beside other holders of it (-s). Starts and stops run one at a time,\n"
         "# so that the check for a running service, its start and its pid file\n"
         "# are one step (two starts at once make one service), and a status\n"
         "# never reads a pid file that a start is still writing. The lock stays\n"
         "# until the script ends; what the command runs does not get its\n"
         "# descriptor, so the service never holds it.\n"
         "locked() {\n"
         "\tmode=$1\n"
         "\tshift\n"
         "\texec 9>\"$LOCKFILE\"\n"
         "\tflock \"$mode\" 9 || exit 1\n"
         "\t\"$@\" 9>&-\n"
         "}\n"
         "\n"
         "do_start() {\n"
         "\tstart-stop-daemon --start --quiet --background --make-pidfile --pidfile \"$PIDFILE\" \\\n"
         "\t\t--exec \"$DAEMON\" --" + args + "\n"
         "}\n"
         "\n"
         "# The pid file names the new process a moment before that runs the\n"
         "# program, which is what the check of the next start looks for: a start\n"
         "# ends once the program runs (or after 5 s, when it does not).\n"
         "start_and_wait() {\n"
         "\tdo_start || return $?\n"
         "\ttries=0\n"
         "\tuntil start-stop-daemon --status --pidfile \"$PIDFILE\" --exec \"$DAEMON\"; do\n"
         "\t\ttries=$((tries + 1))\n"
         "\t\t[ $tries -le 100 ] || return 0\n"
         "\t\tsleep 0.05\n"
         "\tdone\n"
         "}\n"
         "\n"
         "# 0: stopped, 1: was not running, 2: still running when the wait ended.\n"
         "do_stop() {\n"
         "\tstart-stop-daemon --stop --quiet --retry TERM/" + timeout +
         " --remove-pidfile --pidfile \"$PIDFILE\" \\\n"
         "\t\t--exec \"$DAEMON\"\n"
         "}\n"
         "\n"
         "do_restart() {\n"
         "\tdo_stop\n"
         "\tcode=$?\n"
         "\t[ $code -le 1 ] || return $code\n"
         "\tstart_and_wait || return 3\n"
         "}\n"
         "\n"
         "stop_failed() {\n"
         "\tcase $1 in\n"
         "\t1) printf '%s is not running\\n' \"$SERVICE\" >&2 ;;\n"
         "\t2) printf '%s did not stop within " + bound + "\\n' \"$SERVICE\" >&2 ;;\n"
         "\tesac\n"
         "\texit 1\n"
         "}\n"
         "\n"
         "case \"$1\" in\n"
         "start)\n"
         "\tlocked -x start_and_wait\n"
         "\tcase $? in\n"
         "\t0) ;;\n"
         "\t1) printf '%s is already running\\n' \"$SERVICE\" >&2; exit 1 ;;\n"
         "\t*) exit 1 ;;\n"
         "\tesac\n"
         "\t;;\n"
         "stop)\n"
         "\tlocked -x do_stop || stop_failed $?\n"
         "\t;;\n"
         "restart|force-reload)\n"
         "\tlocked -x do_restart\n"
         "\tcode=$?\n"
         "\t[ $code -eq 3 ] && exit 1\n"
         "\t[ $code -eq 0 ] || stop_failed $code\n"
         "\t;;\n"
         "status)\n"
         "\tlocked -s start-stop-daemon --status --pidfile \"$PIDFILE\" --exec \"$DAEMON\"\n"
         "\t;;\n"
         "*)\n"
         "\techo \"Usage: $0 {start|stop|restart|force-reload|status}\" >&2\n"
         "\texit 3\n"
         "\t;;\n"
         "esac\n";
}
// clang-format on

std::unique_ptr<Manager> NewSysVManager(std::string system_name) {
  return std::make_unique<SysVManager>(std::move(system_name));
}

}  // namespace kelm::service::detail
