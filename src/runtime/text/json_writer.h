// Compact JSON writing with the program's escaping rules:
//   - no blanks or line breaks between tokens;
//   - strings: \" and \\; \b \f \n \r \t; other code points below U+0020 as
//     \u00xx (lowercase hex); <, > and & as \u003c, \u003e, \u0026; U+2028 and
//     U+2029 as \u2028 and \u2029; every byte that is not part of a valid
//     UTF-8 sequence becomes U+FFFD written raw (EF BF BD); everything else,
//     U+007F and valid non-ASCII included, is copied unchanged.
// Writing cannot fail. The caller is responsible for well-formed nesting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rt::text {

// Appends the quoted, escaped form of s to out.
void AppendJsonString(std::string& out, std::string_view s);

// Builds one JSON text into a string, inserting commas and colons itself.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // An object member's key; the next value call writes its value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();

  std::string* out_;
  // One entry per open container: whether it has a member/element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace rt::text
