// Command-line options in the conventions of Go's flag package: single- or double-dash long
// names, values after "=" or as the next word, parsing stops at the first non-option or
// after "--", and a usage listing per named option set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Returned by FlagSet::parse after -h/-help printed the usage listing (exit status 0).
extern const Error ErrHelp;
// The cause of every malformed command line, after the message and usage were printed
// (exit status 2).
extern const Error ErrUsage;

class FlagSet {
 public:
  // `output` receives the error message and usage listing as one text (so it can go out
  // in one write); by default it is written to standard error.
  explicit FlagSet(std::string name, std::function<void(std::string_view)> output = {});

  // The pointers must outlive parse(); the current value is the default.
  void stringVar(std::string* target, std::string name, std::string usage);
  void boolVar(bool* target, std::string name, std::string usage);
  void intVar(int64_t* target, std::string name, std::string usage);

  // Parses `args`; the words left after the options are in args(). On a malformed option the
  // message and the usage listing are written to the output and an error with ErrUsage as
  // cause is returned; -h or -help gives ErrHelp after the listing.
  Error parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }
  // The usage listing: "Usage of NAME:" and each option sorted by name.
  std::string usage() const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;
  };
  Error fail(const std::string& message);
  Error set(const std::string& name, Flag& flag, const std::string& value);

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b or leading-0 octal prefixes,
// underscores between digits (with a prefix only).
bool parseGoInt(std::string_view s, int64_t& out, bool& outOfRange);

}  // namespace base
