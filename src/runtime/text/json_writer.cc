/*
 * Appends compact JSON to a string that the caller owns. Each value call and each key first runs
 * BeforeValue, which writes a comma when the innermost has_items_ entry says one is due, or
 * nothing when after_key_ says a key was just written. Open pushes an entry and Close pops it, so
 * the vector mirrors the nesting.
 */
#include "runtime/text/json_writer.h"

#include <charconv>

#include "runtime/base/utf8.h"

namespace rt::text {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of bytes that need no escaping in one append.
    size_t start = i;
    while (i < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up end the run too: they must be decoded before they can be copied.
      if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other controls, <, >, &
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid) {
      out += "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.data() + i, d.width);
    }
    i += d.width;
  }
  out += '"';
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    // In [1,2] the first value finds false and writes no comma, the second finds true.
    if (has_items_.back()) *out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::Open(char c) {
  BeforeValue();
  *out_ += c;
  has_items_.push_back(false);
}

void JsonWriter::Close(char c) {
  *out_ += c;
  if (!has_items_.empty()) has_items_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(*out_, key);
  *out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(*out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  *out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  *out_ += "null";
}

}  // namespace rt::text
