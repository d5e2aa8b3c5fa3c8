/*
 * Expands placeholders into text and, for errors, gathers the causes to wrap. FormatV and ErrorfV
 * both run the single scanner Format, which takes arguments strictly left to right and turns each
 * into text by its stored kind. Only ErrorfV passes a list for %w errors, which it then hands with
 * the message to Error::Wrap. Quote serves %q and can be called directly.
 */
#include "runtime/base/format.h"

#include <charconv>

#include "runtime/base/utf8.h"

namespace rt {

namespace {

void AppendInt(std::string& out, int64_t v) {
  // The longest 64-bit decimal takes 20 characters, sign included (-9223372036854775808), so
  // to_chars always fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const FormatArg& a) {
  // The argument's kind decides, not the verb: %d given a string prints that string.
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
      AppendInt(out, a.int_value());
      break;
    case FormatArg::Kind::kUint:
      AppendUint(out, a.uint_value());
      break;
    case FormatArg::Kind::kBool:
      out += a.bool_value() ? "true" : "false";
      break;
    case FormatArg::Kind::kString:
      out += a.string_value();
      break;
    case FormatArg::Kind::kError:
      if (a.error_value()) {
        out += a.error_value().message();
      } else {
        out += "<nil>";
      }
      break;
  }
}

// Code points Go's strconv.IsPrint rejects that a user is likely to meet:
// controls, format characters, non-ASCII spaces, separators, private use and
// noncharacters.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates, private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;  // noncharacters U+xxFFFE/F
  if (r >= 0xf0000) return false;            // supplementary private use
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit down and keeps leading zeros, so v = 7 with digits = 2 gives "07".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto d = DecodeRune(s.substr(i));
    if (d.invalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is consumed, so decoding restarts at the very next byte and a valid
      // character after a stray one is kept: byte ff followed by A becomes \xffA.
      i += 1;
      continue;
    }
    uint32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          // Copies the original bytes, so no re-encoding is needed.
          out.append(s.substr(i, d.width));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

namespace {

// Shared by FormatV and ErrorfV; collects %w errors when wrapped != nullptr.
std::string Format(std::string_view fmt, const std::vector<FormatArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    // Handled before an argument is taken: "%d%% %s" with 5 and "a" gives "5% a".
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q':
        if (a.kind() == FormatArg::Kind::kString) {
          out += Quote(a.string_value());
        } else if (a.kind() == FormatArg::Kind::kError) {
          // For "no error" the message is empty, so %q prints a pair of quotes where the other
          // verbs print <nil>.
          out += Quote(a.error_value().message());
        } else {
          AppendValue(out, a);
        }
        break;
      case 'w':
        // With no list, as from FormatV, %w just prints the value. A "no error" argument may be
        // collected here, since Wrap drops it.
        if (wrapped && a.kind() == FormatArg::Kind::kError) wrapped->push_back(a.error_value());
        AppendValue(out, a);
        break;
      default:  // d, s, v
        AppendValue(out, a);
        break;
    }
  }
  return out;
}

}  // namespace

std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args) {
  return Format(fmt, args, nullptr);
}

Error ErrorfV(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::vector<Error> wrapped;
  std::string message = Format(fmt, args, &wrapped);
  // Without any %w error the result is a plain error with no causes, and each call makes a new
  // identity.
  return Error::Wrap(std::move(message), std::move(wrapped));
}

}  // namespace rt
