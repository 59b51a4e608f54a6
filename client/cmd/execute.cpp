// The parser is CLI11. The tree, the help and the error texts are our own,
// so that every command behaves the same whatever the parser does on its
// own: its help flag and its error printing are turned off, every command
// falls through to the root for the persistent flags, and arguments it does
// not know are left over for us to judge.
#include "client/cmd/execute.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "client/cmd/detail/help.h"
#include "client/cmd/detail/tree.h"
#include "util/format.h"

namespace kelm::cli {
namespace {

struct Parsed {
  Flags flags = DefaultFlags();
  bool help = false;
  std::vector<std::string> positionals;  // shared: only the chosen command fills it
};

void AddCommand(CLI::App& parent, const Command& c, Parsed& parsed,
                std::vector<std::pair<CLI::App*, const Command*>>& apps) {
  CLI::App* app = parent.add_subcommand(c.name, c.short_text);
  app->fallthrough();
  app->set_help_flag();
  app->add_option("args", parsed.positionals);
  apps.emplace_back(app, &c);
  for (const auto& child : c.children) AddCommand(*app, child, parsed, apps);
}

void Print(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Error Fail(Error err, const std::string& extra_line = "") {
  Print(stderr, "Error: " + err.Message() + "\n" + extra_line);
  return err;
}

}  // namespace

Error Execute(const std::vector<std::string>& args) {
  const Command& root = RootCommand();
  Parsed parsed;
  CLI::App app("", root.name);
  app.set_help_flag();
  app.allow_extras();
  app.require_subcommand(0, 1);
  std::vector<std::pair<const CLI::Option*, std::string Flags::*>> options;
  for (const auto& f : PersistentFlags()) {
    auto* option = app.add_option("--" + std::string(f.name), parsed.flags.*f.field, f.usage)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    options.emplace_back(option, f.field);
  }
  app.add_flag("-h,--help", parsed.help);
  std::vector<std::pair<CLI::App*, const Command*>> apps;
  for (const auto& child : root.children) AddCommand(app, child, parsed, apps);

  // "--" ends the flags: the words after it go on naming commands while
  // they do, and are positional arguments otherwise, whatever they look
  // like. The parser sees only the words before it.
  auto dashes = std::find(args.begin(), args.end(), "--");
  const std::vector<std::string> after_dashes(dashes == args.end() ? dashes : dashes + 1,
                                              args.end());

  // "--flag=value" as two arguments: CLI11 would take "--flag=" (an empty
  // value) as a flag still waiting for its value.
  std::vector<std::string> split;
  for (auto it = args.begin(); it != dashes; ++it) {
    const std::string& a = *it;
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      split.push_back(a.substr(0, eq));
      split.push_back(a.substr(eq + 1));
    } else {
      split.push_back(a);
    }
  }
  // CLI11 wants the arguments last to first.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    std::string what = e.what();
    return Fail(util::Errorf("flag needs an argument: %s", what.substr(0, what.find(':'))));
  } catch (const CLI::ParseError& e) {
    return Fail(util::Errorf("%s", e.what()));
  }
  for (const auto& [option, field] : options) {
    if (option->count() > 0) parsed.flags.given.push_back(field);
  }

  // The chosen command and its path.
  const Command* chosen = &root;
  std::vector<std::string> path;
  for (const CLI::App* level = &app;;) {
    auto subs = level->get_subcommands();
    if (subs.empty()) break;
    level = subs.front();
    for (const auto& [a, c] : apps) {
      if (a == level) chosen = c;
    }
    path.push_back(level->get_name());
  }

  // Left over: flags that no command defines, anywhere; and words that the
  // root took as no command (the commands below it take positionals).
  for (const auto& extra : app.remaining(true)) {
    if (!extra.empty() && extra[0] == '-') return Fail(util::Errorf("unknown flag: %s", extra));
  }
  auto unknown_command = [&](const std::string& word) {
    return Fail(util::Errorf("unknown command \"%s\" for \"%s\"", word, root.name),
                util::Sprintf("Run '%v --help' for usage.\n", root.name));
  };
  if (auto words = app.remaining(false); !words.empty()) return unknown_command(words.front());
  for (const auto& word : after_dashes) {
    const Command* child = nullptr;
    if (parsed.positionals.empty()) {
      for (const auto& c : chosen->children) {
        if (c.name == word) child = &c;
      }
    }
    if (child != nullptr) {
      chosen = child;
      path.push_back(word);
    } else if (chosen == &root) {
      return unknown_command(word);
    } else {
      parsed.positionals.push_back(word);
    }
  }

  if (chosen->takes_command_path && !parsed.help) {
    if (FindCommand(parsed.positionals) == nullptr) {
      std::string topic;
      for (const auto& p : parsed.positionals) topic += (topic.empty() ? "" : " ") + p;
      Print(stdout, "Unknown help topic \"" + topic + "\"\n\n" + HelpText({}));
    } else {
      Print(stdout, HelpText(parsed.positionals));
    }
    return {};
  }
  if (parsed.help || !chosen->run) {
    Print(stdout, HelpText(path));
    return {};
  }
  if (Error err = CheckFlags(parsed.flags)) return Fail(err);
  std::fflush(stdout);
  if (Error err = chosen->run(parsed.flags)) return Fail(err);
  return {};
}

}  // namespace kelm::cli
