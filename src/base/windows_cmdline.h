// Building a Windows command line from arguments: Windows hands a program one text, and the C
// runtime (and CommandLineToArgvW) split it by rules of quotes and backslashes. Plain code on
// UTF-8 texts (the rules look only at ASCII characters), so that it is tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::windows {

// `arg` quoted so that the C runtime's parser gives it back unchanged: as it is when it has no
// blank, tab, line feed, vertical tab or double quote and is not empty; otherwise in double
// quotes, with each quote escaped by a backslash and the backslashes before a quote (or before
// the closing quote) doubled.
std::string quoteArgument(std::string_view arg);

// The program name as the first word: the parser takes it up to the next blank, or between
// double quotes without any escaping, so it is quoted when it holds a blank or tab.
std::string quoteProgram(std::string_view program);

// The program and its arguments as one command line.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace base::windows
