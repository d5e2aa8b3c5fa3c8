/*
 * Turns command-line arguments into typed values and prints the help text for them. The typed
 * definers store each flag in formal_ through Define and hand out a pointer into its value, so
 * flags must be defined before Parse and their entries must stay at a fixed address. Parse copies
 * the arguments and lets ParseOne consume them from the front through next_, converting texts with
 * ParseBool, ParseInt64 and ParseDuration, and noting each flag it sets in actual_. Bad input goes
 * through Fail, which prints the message and the usage before returning the error. formatDuration
 * produces the duration text used for defaults.
 */
#include "runtime/text/flags.h"

#include <charconv>
#include <cstdlib>

#include "runtime/base/format.h"

namespace rt::text {

namespace {

constexpr uint64_t kMaxUint64 = ~uint64_t{0};
// The magnitude of the smallest int64_t, one more than the largest. The signed parsers accept it
// only behind a minus sign.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Sets one bit, which lowers A to Z. It can alter other characters too, but none of them lands in
// a to z, so comparing the result with a letter is exact.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}
bool IsDigit(char c) {
  return '0' <= c && c <= '9';
}

// Whether the underscores in s (sign and base prefix included) stand only
// between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Accepts "1_000" and "0x_1f"; rejects "_1" (nothing before it), "1__2" (underscore after
  // underscore) and "1_" (caught by the final test).
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets an underscore follow it directly.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && 'a' <= Lower(s[i]) && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64). A range error sets *out to the largest
// value, which ParseInt64 turns into its own range error.
Error ParseUint64Base0(std::string_view s, uint64_t* out) {
  if (s.empty()) return ErrParse();
  // Kept with its prefix, because UnderscoreOK needs to see the prefix to judge an underscore
  // right after it.
  const std::string_view whole = s;
  int base = 10;
  if (s[0] == '0') {
    // Three characters are needed for a prefix to count. A bare "0b" falls through to octal, where
    // the letter is too large a digit and gives a parse error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal, so "010" is 8 and "08" fails. For "0" alone nothing remains,
      // the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = kMaxUint64 / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = c - '0';
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      // Letters give 10 to 35 in every base; the comparison with base below rejects those that do
      // not belong, such as 'f' in decimal.
      d = Lower(c) - 'a' + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    if (n >= cutoff) {
      *out = kMaxUint64;
      return ErrRange();
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // Catches the digit overflowing after the product fitted: for "18446744073709551616" the
    // product is 18446744073709551610, and adding 6 wraps to 0.
    if (n1 < n) {
      *out = kMaxUint64;
      return ErrRange();
    }
    n = n1;
  }
  // Checked after the digits, so a value that is out of range reports that first, even if its
  // underscores are misplaced.
  if (underscores && !UnderscoreOK(whole)) return ErrParse();
  *out = n;
  return Error();
}

// Go's leadingInt: the leading decimal digits of *s; false on overflow.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s->size(); i++) {
    const char c = (*s)[i];
    if (!IsDigit(c)) break;
    // Guards the multiplication: at the limit, 922337203685477580, ten times x plus 9 still fits
    // in 64 bits. The test after the addition then enforces the exact bound of 2^63.
    if (*x > kTwo63 / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > kTwo63) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Go's leadingFraction: the leading decimal digits of *s as x / scale,
// keeping as many digits as fit.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size(); i++) {
    const char c = (*s)[i];
    if (!IsDigit(c)) break;
    // Digits beyond the precision are still consumed, so that the unit name comes next in *s.
    if (overflow) continue;
    if (*x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

// Gives 0 for an unknown unit, which ParseDuration reports as a parse error.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // us, µs (micro sign), μs (mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes the digits of v / 10^prec after the point into the front of the
// reversed buffer, omitting trailing zeros (and the point when all are zero).
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  // The loop below emits no digits for zero, yet "0" is needed, as in the seconds of "1m0s".
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  for (; v > 0; v /= 10) rev.push_back(static_cast<char>('0' + v % 10));
}

std::string IntText(int64_t v) {
  // The longest int64_t text has 20 characters, so the conversion always fits and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

const Error& ErrParse() {
  static const Error err = Error::New("parse error");
  return err;
}

// One shared object, so that ParseInt64 can recognise this error with Is().
const Error& ErrRange() {
  static const Error err = Error::New("value out of range");
  return err;
}

// Reads the sign here and the magnitude as unsigned. *out is written only on success, and a sign
// with no digits is a parse error.
Error ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  Error err = ParseUint64Base0(s, &un);
  // A range error goes on to the tests below: un then holds the largest uint64_t, which fails for
  // either sign.
  if (err && !Is(err, ErrRange())) return err;
  if (!neg && un >= kTwo63) return ErrRange();
  if (neg && un > kTwo63) return ErrRange();
  *out = neg ? static_cast<int64_t>(uint64_t{0} - un) : static_cast<int64_t>(un);
  return Error();
}

// Sums number and unit pairs: "1.5h" gives v = 1, f = 5 and scale = 10, so 3600 s plus 1800 s.
// Values too large are reported as parse errors, not range errors, and *out is left alone on
// failure.
Error ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value allowed without a unit; a sign before it has already been removed.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return Error();
  }
  if (s.empty()) return ErrParse();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return ErrParse();
    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(&s, &v)) return ErrParse();
    // Digits may be absent on one side of the point, as in ".5s" or "1.s", but not on both.
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(&s, &f, &scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return ErrParse();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) i++;
    if (i == 0) return ErrParse();  // missing unit
    const uint64_t unit = UnitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return ErrParse();  // unknown unit
    // Tested before multiplying, so that the product cannot exceed 2^63.
    if (v > kTwo63 / unit) return ErrParse();
    v *= unit;
    if (f > 0) {
      // Exact to the nanosecond: the fraction's part is at most one hour's.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return ErrParse();
    }
    d += v;
    if (d > kTwo63) return ErrParse();
  }
  if (neg) {
    *out = std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - d));
    return Error();
  }
  // 2^63 has a negative counterpart but no positive one, so only the negative branch lets it
  // through.
  if (d > kTwo63 - 1) return ErrParse();
  *out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return Error();
}

Error ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return Error();
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return Error();
  }
  return ErrParse();
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Unsigned negation also works for the smallest int64_t, whose magnitude does not fit in the
  // signed type.
  if (neg) u = uint64_t{0} - u;
  // Each unit goes in before its number, and a two-letter unit back to front: 's' then 'n' reads
  // "ns" once reversed.
  std::string rev;  // built from the end
  if (u < 1000 * 1000 * 1000) {
    // Under a second: the largest unit below a second that fits, e.g. 1.2ms.
    int prec = 0;
    rev.push_back('s');
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000 * 1000) {
      prec = 3;
      rev.append("\xB5\xC2");  // µ (U+00B5), reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev.push_back('s');
    // For 5400 s the nine fraction digits are all zero and 5400 remains: 0 seconds, then 90
    // minutes split into 30 and 1 hour, giving "1h30m0s".
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);  // minutes
      u /= 60;
      if (u > 0) {  // hours; days vary in length, so hours are the largest unit
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// std::get throws if value holds another type than kind says, so the two must agree; the typed
// definers pair them.
std::string FlagSet::Flag::String() const {
  switch (kind) {
    case Kind::kString:
      return std::get<std::string>(value);
    case Kind::kBool:
      return std::get<bool>(value) ? "true" : "false";
    case Kind::kInt64:
      return IntText(std::get<int64_t>(value));
    case Kind::kDuration:
      return formatDuration(std::get<std::chrono::nanoseconds>(value));
  }
  return std::string();
}

FlagSet::FlagSet(std::string name, Writer* output) : name_(std::move(name)), output_(output) {}

// Falls back to standard error, descriptor 2, when the set has no writer.
void FlagSet::Write(std::string_view s) const {
  if (output_ != nullptr) {
    WriteString(*output_, s);
  } else {
    FdWriter err(2);
    WriteString(err, s);
  }
}

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage, Kind kind,
                               std::variant<std::string, bool, int64_t, std::chrono::nanoseconds> value) {
  std::string problem;
  if (!name.empty() && name[0] == '-') {
    problem = Sprintf("flag %q begins with -", name);
  } else if (name.find('=') != std::string::npos) {
    problem = Sprintf("flag %q contains =", name);
  } else if (formal_.count(name) != 0) {
    problem =
        name_.empty() ? Sprintf("flag redefined: %s", name) : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!problem.empty()) {
    Write(problem + "\n");
    std::abort();  // a programming error, like a duplicate case label
  }
  Flag flag{name, std::move(usage), std::string(), kind, std::move(value), {}};
  // The default is saved as text before parsing can change the value; PrintDefaults compares and
  // prints this text.
  flag.default_value = flag.String();
  return formal_.emplace(std::move(name), std::move(flag)).first->second;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  return &std::get<std::string>(
      Define(std::move(name), std::move(usage), Kind::kString, std::move(default_value)).value);
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  return &std::get<bool>(Define(std::move(name), std::move(usage), Kind::kBool, default_value).value);
}

int64_t* FlagSet::Int64(std::string name, int64_t default_value, std::string usage) {
  return &std::get<int64_t>(Define(std::move(name), std::move(usage), Kind::kInt64, default_value).value);
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds default_value,
                                            std::string usage) {
  return &std::get<std::chrono::nanoseconds>(
      Define(std::move(name), std::move(usage), Kind::kDuration, default_value).value);
}

Error FlagSet::Fail(std::string msg) {
  Write(msg + "\n");
  Usage();
  return Error::New(std::move(msg));
}

// On return args_ holds only what was not consumed: "-v", "--", "x" with a boolean v leaves "x".
// Flags set before an error keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  next_ = 0;
  Error err;
  while (ParseOne(&err)) {
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return err;
}

bool FlagSet::ParseOne(Error* err) {
  if (next_ >= args_.size()) return false;
  // s, name and value all refer to text inside args_, so args_ must not change until ParseOne
  // returns.
  const std::string& s = args_[next_];
  // An argument without a dash, or a lone "-", ends the options and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      next_++;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail(Sprintf("bad flag syntax: %s", s));
    return false;
  }
  const size_t arg = next_++;

  bool has_value = false;
  std::string_view value;
  Flag::Source source{arg, 0};
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    // Position of the value within the argument: for "--name=5" it is 2 + 4 + 1 = 7, the index of
    // the '5'. Only the first '=' splits, so later ones belong to the value.
    source.offset = dashes + eq + 1;
    name = name.substr(0, eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the name is not defined, so a program may define its own "help" or "h".
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp();
      return false;
    }
    *err = Fail(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  Flag& flag = it->second;

  // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends the
  // options.
  if (flag.kind == Kind::kBool) {
    if (has_value) {
      bool b = false;
      if (Error e = ParseBool(value, &b)) {
        *err = Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
      std::get<bool>(flag.value) = b;
    } else {
      std::get<bool>(flag.value) = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
    if (!has_value && next_ < args_.size()) {
      has_value = true;
      source = Flag::Source{next_, 0};
      value = args_[next_++];
    }
    if (!has_value) {
      *err = Fail(Sprintf("flag needs an argument: -%s", name));
      return false;
    }
    Error e;
    switch (flag.kind) {
      case Kind::kString:
        std::get<std::string>(flag.value) = std::string(value);
        break;
      case Kind::kInt64: {
        int64_t v = 0;
        e = ParseInt64(value, &v);
        if (!e) std::get<int64_t>(flag.value) = v;
        break;
      }
      case Kind::kDuration: {
        std::chrono::nanoseconds v{0};
        e = ParseDuration(value, &v);
        if (!e) std::get<std::chrono::nanoseconds>(flag.value) = v;
        break;
      }
      case Kind::kBool:
        break;
    }
    if (e) {
      *err = Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
      return false;
    }
  }
  // A bare boolean has no value text and so records no source. A repeated flag adds one source per
  // value, while the last value wins.
  if (has_value) flag.sources.push_back(source);
  actual_[flag.name] = &flag;
  return true;
}

// Passes only the flags that parsing has set, even if they were set to their defaults; VisitAll
// passes every defined one.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// Gives null for an unknown name; otherwise the pointer leads to the stored flag itself, so later
// parsing shows through it.
const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Usage() const {
  Write(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string entry = "  -" + flag.name;
    // A back-quoted word in the usage text names the value; otherwise the type does.
    std::string type_word;
    std::string usage = flag.usage;
    bool quoted = false;
    // With "read `file` first" the word becomes "file" and the text loses its back quotes. An
    // unpaired back quote is left in place.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type_word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_word + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (flag.kind) {
        case Kind::kString:
          type_word = "string";
          break;
        case Kind::kBool:
          break;
        case Kind::kInt64:
          type_word = "int";
          break;
        case Kind::kDuration:
          type_word = "duration";
          break;
      }
    }
    if (!type_word.empty()) entry += " " + type_word;
    // A one-letter boolean keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines get the same indent as the first, so a usage text of several lines stays
    // aligned.
    for (char c : usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    // A default equal to the zero value of its type is not printed; the texts compared are those
    // that String() produces.
    bool zero = false;
    switch (flag.kind) {
      case Kind::kString:
        zero = flag.default_value.empty();
        break;
      case Kind::kBool:
        zero = flag.default_value == "false";
        break;
      case Kind::kInt64:
        zero = flag.default_value == "0";
        break;
      case Kind::kDuration:
        zero = flag.default_value == "0s";
        break;
    }
    if (!zero) {
      entry += flag.kind == Kind::kString ? Sprintf(" (default %q)", flag.default_value)
                                          : Sprintf(" (default %v)", flag.default_value);
    }
    entry += "\n";
    out += entry;
  }
  Write(out);
}

}  // namespace rt::text
