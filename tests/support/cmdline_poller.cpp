// kelm_cmdline_poller: reads the argument list of every process
// (/proc/PID/cmdline) as fast as it can, as any local user may, and looks in
// each for the texts that the variable KELM_WATCH names, one per line (never
// in its own arguments, where it would find itself). For each process whose
// arguments hold text number N it writes "found N PID" once; at SIGTERM it
// writes "rounds R", the number of passes over /proc, and ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  const char* all = std::getenv("KELM_WATCH");
  std::string rest = all ? all : "";
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\n', at);
    if (end == std::string::npos) end = rest.size();
    if (end > at) texts.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}

std::string Cmdline(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

int main() {
  struct sigaction on_term {};
  on_term.sa_handler = [](int) { stop = 1; };
  ::sigaction(SIGTERM, &on_term, nullptr);
  const std::vector<std::string> texts = Texts();
  const std::string self = std::to_string(::getpid());
  std::set<std::pair<size_t, std::string>> reported;
  long rounds = 0;
  while (!stop) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 2;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
      std::string args = Cmdline(e->d_name);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (args.find(texts[i]) == std::string::npos) continue;
        if (reported.emplace(i, e->d_name).second) {
          std::printf("found %zu %s\n", i, e->d_name);
          std::fflush(stdout);
        }
      }
    }
    ::closedir(proc);
    ++rounds;
  }
  std::printf("rounds %ld\n", rounds);
  return 0;
}
