/*
 * Builds the help text of one command of the tree: its short text, its usage lines, its children
 * sorted by name in a padded column, the persistent flags with their defaults, and a closing hint
 * when there are children. The flag rows take their defaults from DefaultFlags, so the text
 * depends on PROGRAMDATA at the moment it is built.
 */
#include "client/cmd/detail/help.h"

#include <algorithm>

#include "client/cmd/detail/flags.h"
#include "client/cmd/detail/tree.h"

namespace kelm::cli {
namespace {

// A string longer than width is left whole, so the column aligns only when width covers the
// longest entry.
std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string FlagsSection() {
  const Flags defaults = DefaultFlags();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : PersistentFlags()) {
    std::string usage = f.usage;
    const std::string& value = defaults.*f.field;
    // A flag whose default is empty, such as the keys, gets no default note.
    if (!value.empty()) usage += " (default \"" + value + "\")";
    rows.emplace_back("      --" + std::string(f.name) + " string", usage);
  }
  rows.emplace_back("  -h, --help", "help for this command");
  size_t width = 0;
  // The width is that of the longest left cell, and width + 3 leaves at least three spaces. With a
  // widest cell of 20 characters, every usage starts at column 23.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out = "Flags:\n";
  for (const auto& r : rows) out += Pad(r.first, width + 3) + r.second + "\n";
  return out;
}

}  // namespace

std::string HelpText(const std::vector<std::string>& path) {
  // c is used directly, so path must name a command that FindCommand finds.
  const Command* c = FindCommand(path);
  std::string full = "kelm";
  for (const auto& name : path) full += " " + name;

  std::string out;
  if (!c->short_text.empty()) out += c->short_text + "\n\n";
  out += "Usage:\n";
  // A command with a handler, or a leaf, shows the [flags] form. A parent that also has a handler
  // shows both forms.
  if (c->run || c->children.empty()) out += "  " + full + " [flags]\n";
  if (!c->children.empty()) out += "  " + full + " [command]\n";
  if (!c->children.empty()) {
    std::vector<const Command*> sorted;
    for (const auto& child : c->children) sorted.push_back(&child);
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name < b->name; });
    size_t width = 0;
    for (auto* child : sorted) width = std::max(width, child->name.size());
    out += "\nCommands:\n";
    for (auto* child : sorted) out += "  " + Pad(child->name, width + 2) + child->short_text + "\n";
  }
  // Two appends, not a literal and a temporary: see the -Wrestrict note in
  // cmake/KelmTargets.cmake.
  out += '\n';
  out += FlagsSection();
  if (!c->children.empty()) {
    out += "\nRun '" + full + " [command] --help' for more about a command.\n";
  }
  return out;
}

}  // namespace kelm::cli
