// Formatted text with the placeholders the whole program uses:
//   %d  a decimal integer
//   %s  a string (or an error's message)
//   %v  a value's default text: integers in decimal, booleans as true/false,
//       strings as they are, errors as their message
//   %q  a string in double quotes, with backslash escapes (see Quote)
//   %w  an error's message; Errorf keeps the error in the result's chain
//   %%  a literal percent sign
// A placeholder with no matching argument prints "%!d(MISSING)" (and so on);
// arguments without a placeholder are ignored. Formatting never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/base/error.h"

namespace rt {

// One formatting argument. Built implicitly from integers, booleans,
// strings and errors.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kBool, kString, kError };

  template <typename T,
            typename std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <typename T,
            typename std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kUint), u_(v) {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const Error& e) : kind_(Kind::kError), e_(&e) {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  bool bool_value() const { return b_; }
  std::string_view string_value() const { return s_; }
  const Error& error_value() const { return *e_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
};

// Formats fmt with args (see the header comment).
std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return FormatV(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

// An error whose message is fmt formatted with args and which wraps every
// error given for a %w placeholder, in order.
Error ErrorfV(std::string_view fmt, const std::vector<FormatArg>& args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorfV(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

// Double-quoted form of s: '"' and '\\' are escaped with a backslash; \a \b
// \f \n \r \t \v get their short escapes; other non-printable code points are
// written \xNN (below U+0080), \uNNNN or \UNNNNNNNN; every byte that is not
// part of a valid UTF-8 sequence is written \xNN. Printable characters,
// including valid non-ASCII letters and symbols, are written unchanged.
std::string Quote(std::string_view s);

}  // namespace rt
