/*
 * Builds the line from the program, quoted by its own simpler rule, and each argument, quoted
 * separately and joined by one blank.
 */
#include "base/windows_cmdline.h"

namespace base::windows {

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // Held back until the next character shows how many to write: one before a quote becomes
      // three, then the quote.
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each pair yields one.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string quoteProgram(std::string_view program) {
  if (program.find_first_of(" \t") == std::string_view::npos && !program.empty()) {
    return std::string(program);
  }
  return "\"" + std::string(program) + "\"";
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quoteProgram(program);
  for (const auto& a : args) {
    out += ' ';
    out += quoteArgument(a);
  }
  return out;
}

}  // namespace base::windows
