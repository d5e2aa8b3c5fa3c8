// Round trips of the two string writers: a JSON string written by
// AppendJsonString reads back (through the JSON reader) as the input with
// every invalid UTF-8 byte replaced by U+FFFD; a %q quotation reads back
// (through an unquoting written here) as exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base/format.h"
#include "runtime/base/utf8.h"
#include "runtime/text/json_reader.h"
#include "runtime/text/json_writer.h"

namespace {

// Builds the expected value for the JSON round trip. An invalid rune also advances by its reported
// width, so the loop needs a nonzero width for every decode.
std::string Sanitized(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    rt::DecodedRune d = rt::DecodeRune(s.substr(i));
    if (d.invalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

// The count tells an empty string that was reported from no string at all, since value is empty in
// both cases.
struct StringCollector : rt::text::JsonHandler {
  std::string value;
  int strings = 0;
  void String(std::string_view s) override {
    value = std::string(s);
    ++strings;
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Quote(): gives false for anything Quote() never writes.
bool Unquote(std::string_view q, std::string* out) {
  // The size test comes first because a lone quote would pass as both front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= q.size()) return false;
    char e = q[i];
    int digits = 0;
    // Here continue moves on the outer loop, whose ++i steps past the letter; break leaves only
    // the switch and goes on to the hex digits.
    switch (e) {
      case 'a':
        *out += '\a';
        continue;
      case 'b':
        *out += '\b';
        continue;
      case 'f':
        *out += '\f';
        continue;
      case 'n':
        *out += '\n';
        continue;
      case 'r':
        *out += '\r';
        continue;
      case 't':
        *out += '\t';
        continue;
      case 'v':
        *out += '\v';
        continue;
      case '"':
        *out += '"';
        continue;
      case '\\':
        *out += '\\';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return false;
    }
    // For \x41 the contents have size 4 and i is 1, so 1 + 2 < 4 passes; for \x4 the size is 3 and
    // it fails.
    if (i + static_cast<size_t>(digits) >= q.size()) return false;  // the digits follow the letter
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = HexDigit(q[++i]);
      if (h < 0) return false;
      // Eight digits fill the 32 bits exactly, so no digit is shifted out.
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      *out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      rt::AppendRune(*out, v);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string json;
  rt::text::AppendJsonString(json, s);
  // Unsigned, because bytes from 0x80 up would be negative in a signed char and fall below 0x20.
  for (unsigned char c : json) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();  // always escaped
  }
  StringCollector collector;
  rt::text::JsonReader reader(collector);
  if (reader.Feed(json) || reader.Finish()) std::abort();
  if (collector.strings != 1 || collector.value != Sanitized(s)) std::abort();

  std::string back;
  // Unquote appends, so back must start empty.
  if (!Unquote(rt::Quote(s), &back) || back != s) std::abort();
  return 0;
}
