// Command-line options: a flag set that registers typed options and parses an
// argument list with the conventions of Go's standard `flag` package in its
// ContinueOnError mode, byte for byte where the user sees them.
//
// Syntax. An option is written with one or two leading dashes ("-json" and
// "--json" are the same) and its value follows after "=" or as the next
// argument; a boolean option takes a value only after "=" ("--stdin" alone is
// true, "--stdin false" leaves "false" over). Parsing stops before the first
// argument that is not an option (one not starting with "-", or a lone "-")
// and after "--", which is consumed; the rest is left over (Args()). An option
// given twice keeps its last value.
//
// Values. Integers are signed 64-bit with an optional sign and a base prefix
// (0x/0X hex, 0o/0O or a leading 0 octal, 0b/0B binary) and underscores
// between digits; durations are a signed sequence of decimal numbers with
// units ns, us, µs, μs, ms, s, m, h ("300ms", "1.5s", "1h2m"), or a bare "0";
// booleans are 1 t T TRUE true True 0 f F FALSE false False.
//
// Errors. An undefined option, a missing or malformed value, or bad syntax
// makes Parse write one message line and then the usage listing to the
// output, and return an error with that message. "-h", "-help" and "--help"
// (unless defined) write only the usage listing and return ErrHelp(). The
// listing is "Usage of NAME:\n" and one entry per option in name order:
//   "  -name type\n    \tusage text (default value)\n"
// where type is string, int or duration (none for booleans; a `back-quoted`
// word in the usage text replaces it), and the default is shown only when it
// is not the type's zero value (strings quoted).
//
// A FlagSet is used by one thread. The value pointers it hands out stay valid
// for its lifetime. Registering a name twice, or a name that starts with "-"
// or contains "=", is a programming error: the set writes a message and aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/base/error.h"
#include "runtime/base/io.h"

namespace rt::text {

// "flag: help requested": Parse met -h, -help or --help without such an option.
const Error& ErrHelp();

// "parse error" and "value out of range": why a value was refused. The
// message of a refused value ends in the message of one of these.
const Error& ErrParse();
const Error& ErrRange();

// The value syntaxes of the options. Each returns "no error" and sets *out, or
// ErrParse()/ErrRange() and leaves *out unchanged.
// Integer text as Go's strconv.ParseInt(s, 0, 64) reads it.
Error ParseInt64(std::string_view s, int64_t* out);
// Duration text as Go's time.ParseDuration reads it (ErrParse() on overflow).
Error ParseDuration(std::string_view s, std::chrono::nanoseconds* out);
// Boolean text as Go's strconv.ParseBool reads it.
Error ParseBool(std::string_view s, bool* out);

// A duration as Go's time.Duration.String() writes it: "0s", "300ms", "1.5s",
// "2m0s", "1h2m3s", "-1µs"; units below a second only for durations under one.
std::string formatDuration(std::chrono::nanoseconds d);

class FlagSet {
 public:
  enum class Kind { kString, kBool, kInt64, kDuration };

  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;  // the default as text, as String() gives it
    Kind kind;
    std::variant<std::string, bool, int64_t, std::chrono::nanoseconds> value;
    // Where Parse found each value it gave the option, in order: the index of
    // the argument in the list given to Parse and the offset of the value in
    // that argument (after "=", or 0 when the value is the next argument).
    // Lets a caller find a secret value in the original argument memory.
    struct Source {
      size_t arg;
      size_t offset;
    };
    std::vector<Source> sources;

    // The current value as text: strings as they are, booleans true/false,
    // integers in decimal, durations as formatDuration writes them.
    std::string String() const;
  };

  // name heads the usage listing; messages and the listing go to output
  // (standard error when output is null). output must outlive the set.
  FlagSet(std::string name, Writer* output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration: each gives the option's value, which holds the default
  // until Parse sets it.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);
  int64_t* Int64(std::string name, int64_t default_value, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds default_value,
                                     std::string usage);

  // Parses args (without the program name). Stops at the first error, which
  // it has already written with the usage listing; see the header comment.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left over after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Calls fn for each option set by Parse, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for each registered option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The registered option of that name, or null.
  const Flag* Lookup(std::string_view name) const;

  const std::string& Name() const { return name_; }

  // Writes the usage listing ("Usage of NAME:\n" and the entries).
  void Usage() const;
  // Writes the entries of the usage listing only.
  void PrintDefaults() const;

 private:
  Flag& Define(std::string name, std::string usage, Kind kind,
               std::variant<std::string, bool, int64_t, std::chrono::nanoseconds> value);
  // Parses the option at args_[next_]. Returns true when one was
  // consumed; false when parsing ends, with *err set on a failure.
  bool ParseOne(Error* err);
  // Writes msg as a line and the usage listing; gives an error with msg.
  Error Fail(std::string msg);
  void Write(std::string_view s) const;

  std::string name_;
  Writer* output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string_view, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  size_t next_ = 0;  // index in args_ of the next argument to examine
};

}  // namespace rt::text
