/*
 * Builds bash, zsh, fish and PowerShell completion scripts as strings from RootCommand and
 * PersistentFlags at the time of the call. Each script embeds a table from a command path such as
 * "kelm/service" to that command's children. It walks the words typed so far to find the current
 * node, skipping the value word after each flag. It then offers flag names after a dash, files
 * after a file flag, level names after --log-level, and otherwise the node's children.
 * CompletionScript picks the builder by shell name, and PrintCompletion writes the result to
 * standard output.
 */
#include "client/cmd/detail/completion.h"

#include <cstdio>
#include <functional>

#include "client/cmd/detail/flags.h"
#include "client/cmd/detail/tree.h"
#include "util/format.h"

namespace kelm::cli {
namespace {

// Space-separated so it drops unchanged into compgen -W, compadd, fish's -a and PowerShell's
// Split(' ').
constexpr const char* kLevels = "panic fatal error warn info debug trace";

// Every command that has children, by its path ("kelm", "kelm/service").
struct Node {
  std::string path;
  const Command* command;
};

// Depth first, each parent before its children, with paths joined by "/" from "kelm"; commands
// without children get no node. The std::function lets the lambda call itself.
std::vector<Node> Parents() {
  std::vector<Node> out;
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c,
                                                                     const std::string& path) {
    if (!c.children.empty()) out.push_back({path, &c});
    for (const auto& child : c.children) walk(child, path + "/" + child.name);
  };
  walk(RootCommand(), "kelm");
  return out;
}

// help takes command names: its node offers the root's children.
std::vector<Node> CompletionNodes() {
  // Each root child that takes command names gets a node of its own bound to the root, so "kelm
  // help s" is offered the root's children, e.g. service.
  std::vector<Node> nodes = Parents();
  for (const auto& child : RootCommand().children) {
    if (child.takes_command_path) nodes.push_back({"kelm/" + child.name, &RootCommand()});
  }
  return nodes;
}

std::string Join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
  return out;
}

std::vector<std::string> ChildNames(const Command& c) {
  std::vector<std::string> names;
  for (const auto& child : c.children) names.push_back(child.name);
  return names;
}

// The scripts treat every one of these as taking a value, so the word after one of them never
// counts as a command.
std::vector<std::string> FlagWords(const char* dashes = "--") {
  std::vector<std::string> out;
  for (const auto& f : PersistentFlags()) out.push_back(dashes + std::string(f.name));
  return out;
}

std::vector<std::string> FileFlags() {
  std::vector<std::string> out;
  for (const auto& f : PersistentFlags()) {
    if (f.names_file) out.push_back("--" + std::string(f.name));
  }
  return out;
}

// Single quotes for the shells, which all take '' literally ('' inside
// for PowerShell, '\'' for the others).
std::string Quoted(const std::string& s, bool powershell = false) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += powershell ? "''" : "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The scripts are laid out line by line as the shells read them; the
// formatter would break those lines apart.
// clang-format off
std::string Bash() {
  std::string s = "# bash completion for kelm: source it, or put it in the completions folder.\n";
  s += "_kelm_children() {\n    case \"$1\" in\n";
  for (const auto& n : CompletionNodes()) {
    // One case arm per node; the child names are joined by spaces and quoted as one word, which
    // echo prints back.
    s += "        " + n.path + ") echo " + Quoted(Join(ChildNames(*n.command), " ")) + " ;;\n";
  }
  s += "    esac\n}\n\n";
  s += "_kelm_complete() {\n";
  s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n";
  s += "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  // With "=" among bash's word breaks, --flag=value arrives as three words, so a previous word of
  // "=" means the flag is one further back, and a current "=" means nothing has been typed yet.
  s += "    if [[ $prev == = ]] && (( COMP_CWORD > 1 )); then prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n";
  s += "    [[ $cur == = ]] && cur=\n";
  s += "    case $prev in\n";
  // Bash takes the first arm that matches, so the file flags and --log-level must come before the
  // arm of all flags, which offers nothing for the other values.
  s += "        " + Join(FileFlags(), "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n";
  s += "        --log-level) COMPREPLY=($(compgen -W '" + std::string(kLevels) +
       "' -- \"$cur\")); return 0 ;;\n";
  s += "        " + Join(FlagWords(), "|") + ") COMPREPLY=(); return 0 ;;\n";
  s += "    esac\n";
  s += "    local node=kelm i w\n";
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        w=${COMP_WORDS[i]}\n";
  s += "        case $w in\n";
  // A flag skips its value word, and also the "=" before it when the value was written
  // --flag=value.
  s += "            " + Join(FlagWords(), "|") +
       ") (( i++ )); [[ ${COMP_WORDS[i]} == = ]] && (( i++ )) ;;\n";
  s += "            -*|=) ;;\n";
  // A word moves the node down only when it is a child of the current node; unknown words such as
  // bogus leave the node where it was.
  s += "            *) [[ \" $(_kelm_children \"$node\") \" == *\" $w \"* ]] && node=$node/$w ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    if [[ $cur == -* ]]; then\n";
  s += "        COMPREPLY=($(compgen -W '" + Join(FlagWords(), " ") + " --help -h' -- \"$cur\"))\n";
  s += "    else\n";
  s += "        COMPREPLY=($(compgen -W \"$(_kelm_children \"$node\")\" -- \"$cur\"))\n";
  s += "    fi\n";
  s += "}\n\ncomplete -F _kelm_complete kelm\n";
  return s;
}

std::string Zsh() {
  std::string s = "#compdef kelm\n# zsh completion for kelm: put it in a folder of $fpath as _kelm, or source it.\n";
  s += "_kelm_children() {\n    case $1 in\n";
  for (const auto& n : CompletionNodes()) {
    // Entries are "name:short text" for _describe, which shows the text beside each name.
    s += "        " + n.path + ") reply=(";
    // Two appends, not a literal and a temporary: see the -Wrestrict note
    // in cmake/KelmTargets.cmake.
    for (const auto& child : n.command->children) {
      s += ' ';
      s += Quoted(child.name + ":" + child.short_text);
    }
    s += " ) ;;\n";
  }
  s += "        *) reply=() ;;\n    esac\n}\n\n";
  s += "_kelm() {\n";
  s += "    local node=kelm w skip=0 i\n    local -a reply names flags\n";
  // words starts at 1 with the command name, so the walk starts at 2 and stops before CURRENT, the
  // word being completed.
  s += "    for (( i = 2; i < CURRENT; i++ )); do\n";
  s += "        w=${words[i]}\n";
  s += "        if (( skip )); then skip=0; continue; fi\n";
  s += "        case $w in\n";
  s += "            " + Join(FlagWords(), "|") + ") skip=1 ;;\n";
  s += "            -*) ;;\n";
  // ${reply%%:*} cuts each entry back to its name, and (Ie) gives the index of an exact match or
  // 0.
  s += "            *) _kelm_children $node; names=(${reply%%:*})\n";
  s += "               (( ${names[(Ie)$w]} )) && node=$node/$w ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case ${words[CURRENT-1]} in\n";
  s += "        " + Join(FileFlags(), "|") + ") _files; return ;;\n";
  s += "        --log-level) compadd -- " + std::string(kLevels) + "; return ;;\n";
  s += "        " + Join(FlagWords(), "|") + ") return ;;\n";
  s += "    esac\n";
  s += "    if [[ ${words[CURRENT]} == -* ]]; then\n";
  s += "        flags=(";
  for (const auto& f : PersistentFlags()) {
    std::string usage = f.usage;
    // Leaves the colon after the flag name as the only one in the entry, the one _describe splits
    // at.
    for (auto& c : usage) {
      if (c == ':') c = ' ';
    }
    s += ' ';
    s += Quoted("--" + std::string(f.name) + ":" + usage);
  }
  s += " '--help:help for this command' '-h:help for this command' )\n";
  s += "        _describe -t flags 'kelm flag' flags\n";
  s += "    else\n";
  s += "        _kelm_children $node\n";
  s += "        (( ${#reply} )) && _describe -t commands 'kelm command' reply\n";
  s += "    fi\n";
  s += "}\n\n";
  // Loaded from $fpath as the function _kelm, it runs at once; sourced, it registers itself with
  // compdef.
  s += "if [[ ${funcstack[1]} == _kelm ]]; then _kelm \"$@\"; else compdef _kelm kelm; fi\n";
  return s;
}

std::string Fish() {
  std::string s = "# fish completion for kelm: source it, or put it in ~/.config/fish/completions/kelm.fish.\n";
  s += "function __kelm_children\n    switch $argv[1]\n";
  for (const auto& n : CompletionNodes()) {
    // One child name per line, the form that contains reads from the command substitution.
    s += "        case " + n.path + "\n            printf '%s\\n' " +
         Join(ChildNames(*n.command), " ") + "\n";
  }
  s += "    end\nend\n\n";
  s += "function __kelm_node\n";
  s += "    set -l node kelm\n    set -l skip 0\n";
  // The tokens before the cursor, without the first, which names kelm itself.
  s += "    for w in (commandline -opc)[2..-1]\n";
  s += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  s += "        switch $w\n";
  s += "            case " + Join(FlagWords(), " ") + "\n                set skip 1\n";
  s += "            case '-*'\n";
  s += "            case '*'\n";
  s += "                if contains -- $w (__kelm_children $node)\n";
  s += "                    set node $node/$w\n                end\n";
  s += "        end\n    end\n    echo $node\nend\n\n";
  s += "function __kelm_at\n    test (__kelm_node) = $argv[1]\nend\n\n";
  // No file completion by default; only the file flags turn it back on with -r -F.
  s += "complete -c kelm -f\n";
  for (const auto& n : CompletionNodes()) {
    for (const auto& child : n.command->children) {
      s += "complete -c kelm -n " + Quoted("__kelm_at " + n.path) + " -a " + child.name + " -d " +
           Quoted(child.short_text) + "\n";
    }
  }
  for (const auto& f : PersistentFlags()) {
    // names_file flags take a file (-r -F), --log-level takes one of kLevels (-x -a), and the rest
    // take any value without file completion (-x).
    std::string kind = f.names_file ? " -r -F" : std::string(f.name) == "log-level"
                                                     ? " -x -a " + Quoted(kLevels)
                                                     : " -x";
    s += "complete -c kelm -l " + std::string(f.name) + kind + " -d " + Quoted(f.usage) + "\n";
  }
  s += "complete -c kelm -s h -l help -d 'help for this command'\n";
  return s;
}

std::string PowerShell() {
  std::string s = "# PowerShell completion for kelm: dot-source it, or add it to your profile.\n";
  s += "Register-ArgumentCompleter -Native -CommandName 'kelm' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $children = @{\n";
  for (const auto& n : CompletionNodes()) {
    s += "        " + Quoted(n.path, true) + " = @(";
    std::string sep;
    for (const auto& child : n.command->children) {
      s += sep + "@(" + Quoted(child.name, true) + ", " + Quoted(child.short_text, true) + ")";
      sep = ", ";
    }
    s += ")\n";
  }
  s += "    }\n";
  s += "    $flags = @(";
  std::string sep;
  for (const auto& f : PersistentFlags()) {
    s += sep + "@(" + Quoted("--" + std::string(f.name), true) + ", " + Quoted(f.usage, true) + ")";
    sep = ", ";
  }
  s += ", @('--help', 'help for this command'), @('-h', 'help for this command'))\n";
  s += "    $valueFlags = @(";
  sep.clear();
  // $valueFlags holds the words after which the next word is a flag's value, not a command.
  for (const auto& w : FlagWords()) {
    s += sep + Quoted(w, true);
    sep = ", ";
  }
  s += ")\n";
  // Only the elements that end before the cursor, less the command name, so the word being
  // completed is not walked.
  s += "    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n";
  s += "        Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n";
  s += "    $node = 'kelm'\n    $skip = $false\n";
  s += "    foreach ($w in $words) {\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        if ($valueFlags -contains $w) { $skip = $true; continue }\n";
  s += "        if ($w.StartsWith('-')) { continue }\n";
  s += "        if ($children.ContainsKey($node) -and ($children[$node] | ForEach-Object { $_[0] }) -contains $w) {\n";
  s += "            $node = \"$node/$w\"\n";
  s += "        }\n";
  s += "    }\n";
  // After a value flag only --log-level offers values; every other value gets no candidates.
  s += "    $prev = if ($words.Count -gt 0) { $words[-1] } else { '' }\n";
  s += "    if ($valueFlags -contains $prev) {\n";
  s += "        if ($prev -eq '--log-level') {\n";
  s += "            '" + std::string(kLevels) + "'.Split(' ') | Where-Object { $_ -like \"$wordToComplete*\" } |\n";
  s += "                ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }\n";
  s += "        }\n";
  s += "        return\n";
  s += "    }\n";
  // Each candidate is a pair of name and description, matched by prefix on the name.
  s += "    $candidates = if ($wordToComplete.StartsWith('-')) { $flags } elseif ($children.ContainsKey($node)) { $children[$node] } else { @() }\n";
  s += "    $kind = if ($wordToComplete.StartsWith('-')) { 'ParameterName' } else { 'Command' }\n";
  s += "    foreach ($c in $candidates) {\n";
  s += "        if ($c[0] -like \"$wordToComplete*\") {\n";
  s += "            [System.Management.Automation.CompletionResult]::new($c[0], $c[0], $kind, $c[1])\n";
  s += "        }\n";
  s += "    }\n";
  s += "}\n";
  return s;
}
// clang-format on

}  // namespace

const std::vector<std::string>& CompletionShells() {
  static const std::vector<std::string> shells = {"bash", "fish", "powershell", "zsh"};
  return shells;
}

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") return Bash();
  if (shell == "fish") return Fish();
  if (shell == "powershell") return PowerShell();
  if (shell == "zsh") return Zsh();
  // Any other name gives an empty script, which PrintCompletion then writes without error, since
  // zero bytes are asked for.
  return "";
}

Error PrintCompletion(const std::string& shell) {
  std::string script = CompletionScript(shell);
  // A short write of the script is an error naming the shell.
  if (std::fwrite(script.data(), 1, script.size(), stdout) != script.size()) {
    return util::Errorf("writing the %s completion script failed", shell);
  }
  return {};
}

}  // namespace kelm::cli
