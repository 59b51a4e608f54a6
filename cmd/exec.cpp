#include "cmd/exec.h"

#include "cmd/child_process.h"

namespace kelm::cmd {
namespace {

// The length of the Unicode white-space character that starts at s[i]
// (UTF-8), or 0.
size_t SpaceAt(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The start of the white-space character that ends at s[end-1], or end.
size_t SpaceEndingAt(const std::string& s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return end - len;
  }
  return end;
}

}  // namespace

std::string TrimSpace(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = SpaceEndingAt(text, end);
    if (start == end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::pair<ExecResult, Error> Exec(const ExecCommand& command) {
  ExecResult result{command.Name, command.Args, command.Dir, command.HideWindow, -1, "", ""};
  SpawnOptions options;
  options.name = command.Name;
  options.args = command.Args;
  options.dir = command.Dir;
  // There is no window to hide on this platform.
  auto child = ChildProcess::Start(options);
  if (!child) return {result, child.error()};
  std::string out, err;
  (*child)->ReadOutputs(&out, &err);
  if ((*child)->WaitOutcome().Success()) result.ExitCode = 0;
  result.Stdout = TrimSpace(out);
  result.Stderr = TrimSpace(err);
  return {result, Error()};
}

}  // namespace kelm::cmd
