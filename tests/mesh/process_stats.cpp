/*
 * Reads what a process holds and spends from /proc for the mesh tests: its thread, descriptor and
 * child counts, the sockets of its namespace that are held, its CPU seconds, its resident memory
 * and its thread stacks. Each figure comes from one file or folder under /proc/PID, read by the
 * small helpers at the top. A helper that cannot read its source gives -1 or no fields, and the
 * public functions turn that into a "process is gone" error. PidNamed finds a process by its comm
 * file among those in the member's network namespace.
 */
#include "tests/mesh/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "cmd/child_process.h"
#include "cmd/exec.h"
#include "tests/support/temp_dir.h"
#include "util/format.h"

namespace kelm::testmesh {
namespace {

std::string ProcPath(pid_t pid, const std::string& what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// The entries of a folder, without "." and "..": -1 when it cannot be read.
int CountEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Dropping every name that starts with a dot removes "." and ".."; entries under task and fd
    // are plain numbers, so nothing else is lost.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The fields of /proc/PID/stat after the command name, which may hold
// blanks and parentheses itself: fields[0] is the state (field 3).
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = testsupport::ReadFile(ProcPath(pid, "stat"));
  // The last ')' ends the command name: for "42 (a) b) S 1 ..." it is the one after "b", so
  // fields[0] is "S" and fields[1] is the parent "1".
  auto close = stat.rfind(')');
  // A stat text without ')' gives no fields, which CountChildren skips and CpuSeconds reports as a
  // gone process.
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

int CountChildren(pid_t pid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  int n = 0;
  while (dirent* e = ::readdir(proc)) {
    // Only entries that start with a digit are processes; names like "self" or "net" are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto fields = StatFields(static_cast<pid_t>(std::stol(e->d_name)));
    // field 4: the parent's id
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) ++n;
  }
  ::closedir(proc);
  return n;
}

// The sockets of a /proc/net table that some process holds (inode not 0).
int CountHeldSockets(const std::string& path) {
  std::ifstream in(path);
  // -1 when the table cannot be opened, which CountsOf reads as the process being gone.
  if (!in) return -1;
  std::string line;
  // Without this skip, the header line would be parsed as a socket row.
  std::getline(in, line);  // the header
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() > 9 && f[9] != "0") ++n;
  }
  return n;
}

}  // namespace

Result<pid_t> PidNamed(const Member& member, const std::string& name) {
  for (pid_t pid : member.ns().Processes()) {
    // comm ends in a newline, hence name + "\n"; the kernel cuts comm to 15 characters, so a
    // longer name never matches. The first matching process found is returned.
    if (testsupport::ReadFile(ProcPath(pid, "comm")) == name + "\n") return pid;
  }
  return util::Errorf("%s: no %s runs", member.name(), name);
}

std::string ProcessCounts::String() const {
  return util::Sprintf("threads %d, fds %d, children %d, udp %d, tcp %d", threads, fds, children,
                       udp_sockets, tcp_sockets);
}

Result<ProcessCounts> CountsOf(pid_t pid) {
  ProcessCounts c;
  c.threads = CountEntries(ProcPath(pid, "task"));
  c.fds = CountEntries(ProcPath(pid, "fd"));
  c.children = CountChildren(pid);
  c.udp_sockets = CountHeldSockets(ProcPath(pid, "net/udp"));
  c.tcp_sockets = CountHeldSockets(ProcPath(pid, "net/tcp"));
  // A single unreadable figure makes the whole set an error, so callers never compare counts that
  // are partly -1.
  if (c.threads < 0 || c.fds < 0 || c.children < 0 || c.udp_sockets < 0 || c.tcp_sockets < 0) {
    return util::Errorf("process %d is gone", pid);
  }
  return c;
}

Result<double> CpuSeconds(pid_t pid) {
  auto f = StatFields(pid);
  // fields 14 and 15: utime and stime, in clock ticks
  if (f.size() < 13) return util::Errorf("process %d is gone", pid);
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  // Ticks are divided by ticks per second: 250 ticks at 100 per second gives 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Result<long> ResidentKiB(pid_t pid) {
  std::istringstream in(testsupport::ReadFile(ProcPath(pid, "status")));
  for (std::string line; std::getline(in, line);) {
    // std::stol skips the blanks after "VmRSS:" and stops at " kB", so "VmRSS:    1234 kB" gives
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return util::Errorf("process %d is gone", pid);
}

std::string ThreadStacks(pid_t pid) {
  if (auto gdb = cmd::LookPath("gdb")) {
    cmd::ExecCommand c;
    c.Name = *gdb;
    c.Args = {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"};
    auto [run, err] = cmd::Exec(c);
    // If gdb fails or prints nothing, the /proc listing below is used instead.
    if (!err && !run.Stdout.empty()) return run.Stdout;
  }
  std::string out;
  DIR* d = ::opendir(ProcPath(pid, "task").c_str());
  // The test compares this exact text to see that the process has ended.
  if (!d) return "(no threads: the process is gone)";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = ProcPath(pid, std::string("task/") + e->d_name + "/");
    std::string name = testsupport::ReadFile(task + "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // One line per thread, as "TID NAME: WCHAN" (for example "4242 sleep: ..."); the test looks
    // for " sleep: ".
    out +=
        std::string(e->d_name) + " " + name + ": " + testsupport::ReadFile(task + "wchan") + "\n";
  }
  ::closedir(d);
  return out;
}

}  // namespace kelm::testmesh
