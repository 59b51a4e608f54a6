/*
 * Masks the values of the secret flags in argv in place, checking each argument against every flag
 * of the table.
 */
#include "client/cmd/secret_args.h"

#include <cstring>
#include <string>
#include <string_view>

#include "client/cmd/detail/flags.h"

namespace kelm::cli {
namespace {

bool IsSecret(const FlagSpec& f) {
  return f.field == &Flags::SetupKey || f.field == &Flags::PreSharedKey;
}

// Overwrites the bytes without changing the length, so argv keeps its layout: "abc" becomes "***".
void Blank(char* text) { std::memset(text, '*', std::strlen(text)); }

}  // namespace

void HideSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    for (const auto& f : PersistentFlags()) {
      if (!IsSecret(f)) continue;
      std::string flag = std::string("--") + f.name;
      // In the separated form, ++i masks the next argument and skips it. A secret flag given last,
      // with no value after it, is left alone.
      if (arg == flag && i + 1 < argc) {
        Blank(argv[++i]);
      } else if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
        Blank(argv[i] + flag.size() + 1);
      }
    }
  }
}

}  // namespace kelm::cli
