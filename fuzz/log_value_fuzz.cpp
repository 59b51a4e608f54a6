// A value as the log's line form writes it (messages carry outside text:
// answers, names, errors). The written value must stay on its line and
// hold no control character, be bare only when every byte may stand bare,
// and give back the very bytes it was made from when its escapes are read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.h"

namespace {

bool Bare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
}

std::optional<uint32_t> Hex(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes that a quoted value stands for; none when it is not one.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits > 0) {
      auto v = Hex(q.substr(i + 1, digits));
      if (!v || i + digits >= q.size()) return std::nullopt;
      if (q[i] == 'x') {
        out += static_cast<char>(*v);
      } else {
        AppendUtf8(out, *v);
      }
      i += digits;
      continue;
    }
    static constexpr std::string_view kFrom = "\"\\abfnrtv", kTo = "\"\\\a\b\f\n\r\t\v";
    auto k = kFrom.find(q[i]);
    if (k == std::string_view::npos) return std::nullopt;
    out += kTo[k];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  std::string written = kelm::log::QuoteValue(value);
  for (char c : written) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) __builtin_trap();
  }
  bool bare = true;
  for (char c : value) bare = bare && Bare(static_cast<unsigned char>(c));
  if (bare) {
    if (written != value) __builtin_trap();
    return 0;
  }
  auto read = Unquote(written);
  if (!read || *read != value) __builtin_trap();
  return 0;
}
