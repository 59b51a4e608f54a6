/*
 * Turns the flags into the configuration arguments and the setup key, reading a key from a named
 * file or from standard input when a -file flag was given. Both sources go through ReadUpTo with a
 * 4096-byte bound. ReadKeyFile strips one line end and refuses empty or oversized content,
 * prefixing each message with the flag's name.
 */
#include "client/cmd/detail/key_args.h"

#include <cerrno>
#include <cstdio>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/fs.h"

namespace kelm::cli {
namespace {

// Far more than any key; a file past it is not a key file.
constexpr size_t kMaxKeyFile = 4096;

// Reads through read (which gives 0 at the end) to the end, or until more
// than limit bytes have come.
template <class ReadFn>
Result<std::string> ReadUpTo(size_t limit, ReadFn read) {
  // The loop keeps reading while text is within limit, so it can overshoot. With a limit of 4096
  // and full 1024-byte reads it stops at 5120 bytes. The caller, not this function, turns an
  // oversized result into an error.
  std::string text;
  char buf[1024];
  while (text.size() <= limit) {
    auto got = read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    text.append(buf, *got);
  }
  return text;
}

Result<std::string> ReadStandardInput() {
  return ReadUpTo(kMaxKeyFile, [](char* buf, size_t len) -> Result<size_t> {
    // fread returns 0 both at the end of input and on an error. ferror tells the two apart, so the
    // end of input yields 0, which is the end signal ReadUpTo expects.
    size_t n = std::fread(buf, 1, len, stdin);
    if (n == 0 && std::ferror(stdin)) {
      return util::Errorf("read standard input: %s", util::ErrnoText(errno));
    }
    return n;
  });
}

Result<std::string> ReadNamedFile(const std::string& path) {
  auto file = util::File::Open(path, util::File::Mode::kRead);
  if (!file) return file.error();
  return ReadUpTo(kMaxKeyFile, [&](char* buf, size_t len) { return file->Read(buf, len); });
}

}  // namespace

Result<std::string> ReadKeyFile(const std::string& flag, const std::string& path) {
  const bool stdin_named = path == "-";
  const std::string name = stdin_named ? "standard input" : path;
  auto text = stdin_named ? ReadStandardInput() : ReadNamedFile(path);
  if (!text) return util::Errorf("--%s: %v", flag, text.error());
  std::string key = std::move(*text);
  // The size is checked before the line end is stripped, so 4097 bytes ending in a newline are
  // still refused.
  if (key.size() > kMaxKeyFile) {
    return util::Errorf("--%s: %s holds more than %d bytes, which is no key", flag, name,
                        kMaxKeyFile);
  }
  // Only one line end is removed, and spaces are kept. "s3cr3t\n\n" leaves "s3cr3t\n".
  if (key.ends_with("\r\n")) {
    key.resize(key.size() - 2);
  } else if (key.ends_with('\n')) {
    key.pop_back();
  }
  // Content that was empty, or only a line end, is refused, so a key read from a file is never
  // empty.
  if (key.empty()) return util::Errorf("--%s: %s holds no key", flag, name);
  return key;
}

Result<ConfigArgs> ConfigArguments(const Flags& flags) {
  ConfigArgs args;
  // Only values typed on the command line reach ConfigArgs. With defaults alone, server_host stays
  // empty and pre_shared_key stays unset.
  if (flags.Given(&Flags::ServerAddr)) args.server_host = flags.ServerAddr;
  // The file flag is read in place of the inline key. An inline key given as empty still sets
  // pre_shared_key to an empty string, which differs from not giving it at all.
  if (flags.Given(&Flags::PreSharedKeyFile)) {
    auto key = ReadKeyFile("preshared-key-file", flags.PreSharedKeyFile);
    if (!key) return key.error();
    args.pre_shared_key = std::move(*key);
  } else if (flags.Given(&Flags::PreSharedKey)) {
    args.pre_shared_key = flags.PreSharedKey;
  }
  return args;
}

Result<std::string> SetupKeyArgument(const Flags& flags) {
  // Without the file flag, the inline value is returned as it stands, and it is empty when neither
  // flag was given.
  if (!flags.Given(&Flags::SetupKeyFile)) return flags.SetupKey;
  return ReadKeyFile("setup-key-file", flags.SetupKeyFile);
}

}  // namespace kelm::cli
