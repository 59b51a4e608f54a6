#include "cmd/detail/windows_cmdline.h"

namespace kelm::cmd {

std::string EscapeWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool wrap = arg.find_first_of(" \t") != std::string::npos;
  if (!wrap && arg.find('"') == std::string::npos) return arg;

  std::string out;
  if (wrap) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, then the quote itself
      // gets one of its own.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(const std::string& name, const std::vector<std::string>& args) {
  std::string line = EscapeWindowsArg(name);
  for (const auto& a : args) {
    line += ' ';
    line += EscapeWindowsArg(a);
  }
  return line;
}

}  // namespace kelm::cmd
