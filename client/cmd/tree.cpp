/*
 * Builds the client's command tree and finds commands in it by a path of names. BuildTree
 * assembles the root with its leaf commands, the service group, help and the completion group;
 * RootCommand builds it once, and FindCommand walks it from the root. Group nodes carry no
 * handler.
 */
#include "client/cmd/detail/tree.h"

#include "client/cmd/detail/completion.h"
#include "client/cmd/detail/handlers.h"

namespace kelm::cli {
namespace {

// Lets a handler with no result serve as a Handler by returning an empty Error after it runs.
Handler NeverFails(void (*fn)(const Flags&)) {
  return [fn](const Flags& f) {
    fn(f);
    return Error{};
  };
}

Command CompletionCommand() {
  Command c{"completion", "print a shell completion script", {}, {}};
  // There is one child per shell, and each lambda holds its own copy of shell, so every child
  // prints its own script.
  for (const auto& shell : CompletionShells()) {
    c.children.push_back({shell,
                          "print the completion script for " + shell,
                          [shell](const Flags&) { return PrintCompletion(shell); },
                          {}});
  }
  return c;
}

Command BuildTree() {
  Command root{"kelm", "", {}, {}};
  root.children.push_back({"up", "start KeLm client", upCmd, {}});
  root.children.push_back({"init", "register KeLm client", NeverFails(initCmd), {}});
  Command service{"service", "manages KeLm service", {}, {}};
  service.children = {
      {"run", "runs KeLm as service", serviceRunCmd, {}},
      {"start", "starts KeLm service", serviceStartCmd, {}},
      {"stop", "stops KeLm service", serviceStopCmd, {}},
      {"restart", "restarts KeLm service", serviceRestartCmd, {}},
      {"status", "status of KeLm service", serviceStatusCmd, {}},
      {"install", "installs KeLm service", serviceInstallCmd, {}},
      {"uninstall", "uninstalls KeLm service from system", serviceUninstallCmd, {}},
  };
  root.children.push_back(std::move(service));
  root.children.push_back(
      {"version", "prints Kelm version", NeverFails([](const Flags&) { versionCmd(); }), {}});
  // Added by the parser layer, as users expect of it.
  Command help{"help", "Help about any command", {}, {}};
  help.takes_command_path = true;
  root.children.push_back(std::move(help));
  root.children.push_back(CompletionCommand());
  return root;
}

}  // namespace

const Command& RootCommand() {
  // Built on the first call only and kept for the program's life, so the pointers FindCommand
  // returns stay valid.
  static const Command root = BuildTree();
  return root;
}

// An empty path gives the root, and an unknown name at any step gives null. When two children
// share a name, the last one is found.
const Command* FindCommand(const std::vector<std::string>& path) {
  const Command* c = &RootCommand();
  for (const auto& name : path) {
    const Command* next = nullptr;
    for (const auto& child : c->children) {
      if (child.name == name) next = &child;
    }
    if (next == nullptr) return nullptr;
    c = next;
  }
  return c;
}

}  // namespace kelm::cli
