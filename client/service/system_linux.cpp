// The system calls that both service managers share.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "client/service/manager_linux.h"
#include "cmd/child_process.h"
#include "cmd/exec.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::service::detail {
namespace {

// Builds messages of the form "cannot remove <path>: <errno text>". The default argument reads
// errno at the call itself, so a caller that has made other system calls since the failure must
// pass the saved code.
Error Errno(std::string_view what, const std::string& path, int err = errno) {
  return util::Errorf("%s %s: %s", what, path, util::ErrnoText(err));
}

// Joins the words with single blanks and no quoting, so an argument that holds a blank reads as
// two words; the result serves only as the head of an error message.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

// Collects both output streams before it waits, then trims them. A program that ends by a signal
// gets exit status -1. Only a failure to start is returned as an error; judging a nonzero exit is
// left to the caller.
Result<CommandOutcome> RunCommand(const std::string& program,
                                  const std::vector<std::string>& args) {
  cmd::SpawnOptions options;
  options.name = program;
  options.args = args;
  auto child = cmd::ChildProcess::Start(options);
  if (!child) return child.error();
  std::string out, err;
  (*child)->ReadOutputs(&out, &err);
  int status = (*child)->Wait();
  CommandOutcome outcome;
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = cmd::TrimSpace(out);
  outcome.err = cmd::TrimSpace(err);
  return outcome;
}

Error CommandFailed(const std::string& program, const std::vector<std::string>& args,
                    const CommandOutcome& outcome) {
  std::string line = CommandLine(program, args);
  // The program's own trimmed standard error is preferred, so its exit code is dropped from the
  // message whenever it wrote anything there.
  if (!outcome.err.empty()) return util::Errorf("%s: %s", line, outcome.err);
  // A negative status is the -1 that RunCommand sets when WIFEXITED is false.
  if (outcome.exit_status < 0) return util::Errorf("%s: ended by a signal", line);
  return util::Errorf("%s: exit status %d", line, outcome.exit_status);
}

Error RunChecked(const std::string& program, const std::vector<std::string>& args) {
  auto outcome = RunCommand(program, args);
  if (!outcome) return outcome.error();
  // Any status other than 0 becomes the CommandFailed message; an empty Error means success.
  if (outcome->exit_status != 0) return CommandFailed(program, args, *outcome);
  return {};
}

// Writes a sibling temporary file and renames it over path, so readers of path see either the old
// file or the complete new one, never a partial write.
Error WriteRootFile(const std::string& path, const std::string& text, mode_t mode) {
  // The process id keeps two processes from picking the same name; O_EXCL makes the open fail,
  // rather than reuse, when a leftover file of that name exists.
  std::string temp = path + ".new-" + std::to_string(::getpid());
  util::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Errno("cannot create", temp);
  // Builds the error first, because Reset and unlink can change errno. The descriptor is closed
  // before the file is unlinked.
  auto fail = [&](std::string_view what) {
    Error err = Errno(what, temp);
    fd.Reset();
    ::unlink(temp.c_str());
    return err;
  };
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried. A short write advances done, and the loop goes
    // on until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<size_t>(n);
  }
  // Owner and mode are set on the open descriptor before the rename, so the file shows up at path
  // already owned by root and with its final mode.
  if (::fchown(fd.get(), 0, 0) != 0) return fail("cannot give root");
  if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
  if (::fsync(fd.get()) != 0) return fail("cannot write");
  // Closing can report a delayed write error. The descriptor is already closed at this point, so
  // the fail helper cannot be used here.
  if (int close_err = fd.CloseErrno()) {
    Error err = Errno("cannot write", temp, close_err);
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Errno("cannot create", path);
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so removing it twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("cannot remove", path);
  return {};
}

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a dangling link still counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Any other failure, such as a denied permission, is reported as an error rather than as
  // absence.
  if (errno == ENOENT) return false;
  return Errno("cannot read", path);
}

Result<std::string> ProgramPath() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Errno("cannot read", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kelm::service::detail
