#include "tests/support/threads.h"

#include <dirent.h>

namespace kelm::testsupport {
namespace {

// The entries of a folder of /proc, but "." and "..".
size_t Entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

size_t ThreadCount() { return Entries("/proc/self/task"); }

// Less the listing's own descriptor.
size_t OpenDescriptors() {
  size_t n = Entries("/proc/self/fd");
  return n > 0 ? n - 1 : 0;
}

}  // namespace kelm::testsupport
