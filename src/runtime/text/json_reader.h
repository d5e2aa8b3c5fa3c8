// A strict, streaming JSON reader (RFC 8259) that reports what it reads as
// events to a handler.
//
// Input arrives in pieces through Feed(); Finish() declares its end. Any
// split of the same bytes into pieces gives the same events, the same error
// and the same offsets. The reader keeps its nesting in a fixed bit stack and
// never recurses, so no input can exhaust the machine stack; nesting deeper
// than kJsonMaxDepth levels (the outermost container is level 1) is an error.
// It allocates only for strings and numbers that cross a piece boundary,
// strings with escapes or invalid UTF-8, and error messages; a string or
// number within one piece is handed over as a view of that piece.
//
// Grammar: exactly RFC 8259. Numbers are -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
// literals are true, false, null; white space is space, tab, line feed and
// carriage return; strings hold no byte below 0x20 and only the escapes
// \" \\ \/ \b \f \n \r \t \uXXXX.
//
// Decoded strings (keys and values): escapes are replaced by what they stand
// for; a \uXXXX pair of a high and a low surrogate becomes one code point; a
// surrogate escape that is not part of such a pair becomes U+FFFD; every byte
// that does not start a valid UTF-8 sequence (rt::DecodeRune) becomes U+FFFD.
// Decoding never fails.
//
// Values and what follows them: by default the input must hold exactly one
// value with optional white space around it; a byte other than white space
// after it is the error "invalid character 'x' after top-level value". With
// JsonReaderOptions::multiple_values the input is a sequence of values, each
// following the previous directly or after white space.
//
// When a top-level value is complete: an object or array with its closing
// bracket; a number, string or literal once the byte after it has arrived or
// the input has ended (a number cannot be known complete sooner, and every
// top-level scalar follows the same rule). first_value_end() is nevertheless
// the offset just past the value's last byte.
//
// Errors are rt::Error values whose messages read like
// "invalid character 'x' looking for beginning of value",
// "invalid character '\n' in string literal", "unexpected end of JSON input",
// "exceeded max depth". error_offset() tells where: the offset of the
// offending byte, or the input length for an unexpected end. After an error
// the reader ignores further input and keeps returning that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/base/error.h"

namespace rt::text {

inline constexpr size_t kJsonMaxDepth = 10000;

// Receives the reader's events in input order. Views passed to Key, String
// and Number are valid only during the call.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void BeginObject() {}
  virtual void EndObject() {}
  virtual void BeginArray() {}
  virtual void EndArray() {}
  // An object member's name; the member's value follows as the next value.
  virtual void Key(std::string_view) {}
  virtual void String(std::string_view) {}
  // The number exactly as written, e.g. "-1.5e+3".
  virtual void Number(std::string_view) {}
  virtual void Bool(bool) {}
  virtual void Null() {}
};

struct JsonReaderOptions {
  // Accept a sequence of top-level values instead of exactly one.
  bool multiple_values = false;
};

class JsonReader {
 public:
  explicit JsonReader(JsonHandler& handler, JsonReaderOptions options = {});
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Parses the next len bytes of input. Returns the first error (this call's
  // or an earlier one's), or "no error".
  Error Feed(const char* data, size_t len);
  Error Feed(std::string_view data) { return Feed(data.data(), data.size()); }

  // Declares the end of input: completes a top-level value that waited for
  // it, and fails with "unexpected end of JSON input" when the input ends
  // inside a value or holds no value at all. Feed() must not follow.
  Error Finish();

  const Error& error() const { return err_; }
  // Where the error was found (see the header comment); 0 without an error.
  size_t error_offset() const { return err_offset_; }
  // Bytes given to Feed() so far; pieces given after an error do not count.
  size_t offset() const { return offset_; }

  // Number of complete top-level values.
  size_t values() const { return values_; }
  // Offset just past the last byte of the first value; meaningful once
  // values() > 0.
  size_t first_value_end() const { return first_end_; }
  // Offset of the first byte other than white space after the first value,
  // or npos while there is none.
  size_t trailing_offset() const { return trailing_offset_; }
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  enum class State : uint8_t;

  // Parses data[0..n) starting in the current state; returns false on error.
  bool Parse(const unsigned char* p, size_t n);
  // Sets the error for byte c at absolute offset pos with the given context.
  void Fail(unsigned char c, size_t pos, const char* context);
  void FailText(std::string message, size_t pos);
  // A value ended just before absolute offset end; chooses the next state.
  void AfterValue(size_t end);
  // A top-level value is complete.
  void CompleteTopValue();
  void EmitString(std::string_view s);
  void EmitNumber(std::string_view s);
  void AppendPendingSurrogate();

  bool InObject() const { return (stack_[(depth_ - 1) >> 6] >> ((depth_ - 1) & 63)) & 1; }

  JsonHandler& handler_;
  JsonReaderOptions options_;
  State state_;
  Error err_;
  size_t err_offset_ = 0;
  size_t offset_ = 0;  // absolute offset of the next byte to be fed
  size_t values_ = 0;
  size_t first_end_ = 0;
  size_t last_end_ = 0;
  size_t trailing_offset_ = npos;

  // Open containers: bit i of the stack is 1 for an object at level i+1.
  size_t depth_ = 0;
  uint64_t stack_[(kJsonMaxDepth + 63) / 64] = {};

  // The string or number being read: its bytes so far when it started in an
  // earlier piece or needed decoding; otherwise it is a view of the piece.
  std::string buf_;
  bool buffered_ = false;
  bool string_is_key_ = false;
  bool string_raw_high_ = false;   // a raw byte >= 0x80 occurred in it
  uint32_t pending_high_ = 0;      // a high surrogate escape waiting for its pair
  uint32_t escape_value_ = 0;      // \uXXXX: value so far
  uint8_t escape_digits_ = 0;      // \uXXXX: digits read
  uint8_t literal_pos_ = 0;        // index of the next expected literal letter
  const char* literal_ = nullptr;  // "true", "false" or "null"
};

}  // namespace rt::text
