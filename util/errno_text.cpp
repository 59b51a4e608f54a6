#include "util/errno_text.h"

#include <cstring>

namespace kelm::util {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only a leading capital of an ordinary word is lowered, not an acronym.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace kelm::util
