// The command line of a Windows process, built from a program name and its
// arguments so that the program's ordinary argument parsing gives back each
// argument exactly. Pure text work: the Windows process layer uses it, and
// it builds and is tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace kelm::cmd {

// One argument in command-line form: unchanged when it holds no blank,
// tab, double quote or backslash before a quote; wrapped in double quotes
// when it holds a blank or a tab; a double quote written as backslash and
// quote, with the backslashes right before it (or before the closing
// quote) doubled; an empty argument as "".
std::string EscapeWindowsArg(const std::string& arg);

// The program name and the arguments, each escaped, joined by single
// blanks.
std::string WindowsCommandLine(const std::string& name, const std::vector<std::string>& args);

}  // namespace kelm::cmd
