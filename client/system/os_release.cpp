/*
 * Pulls one key's value out of os-release text: each line is split off, trailing CR and spaces are
 * trimmed, and the part after NAME= is unquoted.
 */
#include "client/system/os_release.h"

namespace kelm::system {
namespace {

std::string Unquote(std::string_view v) {
  // Only a value that starts and ends with the same quote character is unquoted; e.g. a value of
  // "abc with no closing quote stays as written.
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) {
    return std::string(v);
  }
  char quote = v.front();
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // In double quotes a backslash is dropped and the next character kept; a lone final backslash
    // is kept.
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string osReleaseValue(std::string_view text, std::string_view name) {
  std::string value;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == '=') {
      // Each matching line overwrites value, so the last assignment in the text wins.
      value = Unquote(line.substr(name.size() + 1));
    }
  }
  return value;
}

}  // namespace kelm::system
