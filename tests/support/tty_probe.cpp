// kelm_tty_probe: what a child can reach of the process that started it.
// Reports its open descriptors, whether it has a controlling terminal, and
// whether it could push input into a terminal (TIOCSTI: one "#", at the first
// terminal that takes it), in three lines:
//   fds: 0 1 2
//   ctty: none            (or "yes")
//   injected: no          (or "yes")
// written into the file that its last argument names (for a stand-in that
// takes other arguments before it), or on standard output without one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> fds = OpenDescriptors();
  std::string report = "fds:";
  for (int fd : fds) {
    report += ' ';
    report += std::to_string(fd);
  }
  report += "\n";

  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  report += tty >= 0 ? "ctty: yes\n" : "ctty: none\n";
  if (tty >= 0) fds.push_back(tty);
  bool injected = false;
  for (int fd : fds) {
    const char c = '#';
    if (::isatty(fd) && ::ioctl(fd, TIOCSTI, &c) == 0) {
      injected = true;
      break;
    }
  }
  report += injected ? "injected: yes\n" : "injected: no\n";

  FILE* out = argc > 1 ? std::fopen(argv[argc - 1], "w") : stdout;
  if (out == nullptr) return 2;
  std::fputs(report.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 2;
}
