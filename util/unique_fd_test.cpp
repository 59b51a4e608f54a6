#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace kelm::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EveryWayOfLettingGoClosesOnceAndReportsAFailedClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    a.Reset(fds[1]);  // the old one goes, the new one is held
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[1]);
  }
  EXPECT_FALSE(IsOpen(fds[1]));

  // A descriptor closed behind the owner's back: its close fails, and says so.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ASSERT_EQ(::close(fds[0]), 0);
  ASSERT_EQ(::close(fds[1]), 0);
  EXPECT_EQ(r.CloseErrno(), EBADF);
  EXPECT_EQ(w.Close().Message(), "close: bad file descriptor");
  EXPECT_FALSE(r.valid() || w.valid());
  EXPECT_EQ(r.CloseErrno(), 0);  // nothing held: nothing to close
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace kelm::util
