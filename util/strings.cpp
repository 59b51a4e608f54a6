/*
 * Lower-cases ASCII text and shortens long text around a cut marker, widening the cut off UTF-8
 * continuation bytes so that no character is split.
 */
#include "util/strings.h"

namespace kelm::util {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Bounded(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t head = max / 2;
  while (head > 0 && IsContinuationByte(text[head])) --head;
  size_t tail = text.size() - max / 2;
  while (tail < text.size() && IsContinuationByte(text[tail])) ++tail;
  std::string out(text.substr(0, head));
  out += "...[" + std::to_string(tail - head) + " bytes cut]...";
  out.append(text.substr(tail));
  return out;
}

}  // namespace kelm::util
