// The command tree of kelm, as one table: the parser, the help and the
// shell completion scripts are all made from it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/cmd/detail/flags.h"
#include "util/error.h"

namespace kelm::cli {

using Handler = std::function<Error(const Flags&)>;

struct Command {
  std::string name;
  std::string short_text;
  // Empty: the command shows its help.
  Handler run;
  std::vector<Command> children;
  // Takes the names of commands as its arguments (help).
  bool takes_command_path = false;
};

// The whole tree, root first. Children are in the order they were added;
// the help lists them by name.
const Command& RootCommand();

// The command at the end of path (names after the root's), or nullptr.
const Command* FindCommand(const std::vector<std::string>& path);

}  // namespace kelm::cli
