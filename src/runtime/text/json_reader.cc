/*
 * Turns JSON bytes into handler events with a state machine that can stop after any byte and
 * resume in the next piece. Feed runs Parse over one piece and then advances offset_. Parse
 * dispatches on state_, while depth_ and the bit stack tell it whether an object or an array is
 * open. Text that cannot stay a view of the piece gathers in buf_ and leaves through EmitString or
 * the number-ending step. CompleteTopValue counts finished top-level values, and Finish settles a
 * value that only the end of input can complete. The first error stays in err_ and blocks later
 * work.
 */
#include "runtime/text/json_reader.h"

#include <array>
#include <cstring>

#include "runtime/base/utf8.h"

namespace rt::text {

// Each state names a point where a piece may end, so state_ together with the token fields is all
// that Parse needs to resume. States up to kAfterElement lie between tokens and skip white space;
// the string, literal and number states that follow do not.
enum class JsonReader::State : uint8_t {
  kValue,         // a value (at the top, after ':' or after ',' in an array)
  kValueOrClose,  // after '[': a value or ']'
  kKeyOrClose,    // after '{': a key or '}'
  kKey,           // after ',' in an object: a key
  kColon,         // after a key
  kAfterElement,  // after a value in a container: ',' or the closing bracket
  kString,        // inside a string
  kEscape,        // after a backslash in a string
  kUnicode,       // inside \uXXXX
  kLiteral,       // inside true, false or null
  kNumMinus,      // after '-'
  kNumZero,       // after a leading 0
  kNumInt,        // in the integer digits
  kNumDot,        // after '.'
  kNumFrac,       // in the fraction digits
  kNumExp,        // after 'e' or 'E'
  kNumExpSign,    // after the exponent's sign
  kNumExpDigits,  // in the exponent digits
  kTopScalarEnd,  // a top-level scalar ended; complete with the next byte or the end
  kEndTop,        // after the only value: white space only
};

namespace {

// Bit flags, because a byte can be in two classes: a space is kSpace and kPlain, and a digit is
// kPlain and kDigit.
enum : uint8_t { kSpace = 1, kPlain = 2, kDigit = 4 };

// Byte classes: white space; bytes copied unchanged inside strings; digits.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  // Plain assignment must come before the |= loops, or it would erase the kPlain bit of the space
  // character. Tab, line feed and carriage return stay without kPlain, so they are refused inside
  // strings.
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  // Bytes of 0x80 and above count as plain here; their UTF-8 validity is judged later, in
  // EmitString.
  for (int c = 0x20; c < 256; ++c) {
    if (c != '"' && c != '\\') t[c] |= kPlain;
  }
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// Eight bytes at a time: whether any byte of w is below 0x20, '"' or '\\'.
// (The tests are exact for "any byte"; which byte is found byte by byte.)
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
// Subtracting 1 from a zero byte borrows and sets its high bit, and ~w drops bytes whose high bit
// was already set: 0x00 gives 0xFF & 0xFF, which hits, while 0x81 gives 0x80 & 0x7E, which does
// not. A borrow can mark the byte above a real zero too, which leaves the yes-or-no answer right.
inline bool HasZeroByte(uint64_t w) {
  return ((w - kOnes) & ~w & kHighs) != 0;
}
inline bool HasSpecialByte(uint64_t w) {
  // The first test subtracts 0x20 from each byte, so 0x1F wraps to 0xFF and hits while 0x20 gives
  // 0 and does not. The XOR turns a byte equal to the wanted character into zero, which reduces
  // the other two tests to HasZeroByte.
  return (((w - kOnes * 0x20) & ~w & kHighs) != 0) || HasZeroByte(w ^ (kOnes * '"')) ||
         HasZeroByte(w ^ (kOnes * '\\'));
}

inline bool IsSpace(unsigned char c) {
  return kClass[c] & kSpace;
}
inline bool IsDigit(unsigned char c) {
  return kClass[c] & kDigit;
}

// Accepts both letter cases; -1 marks a byte that is no hexadecimal digit, so callers must test
// the sign before using the result.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as it appears in messages: 'x', '"', '\'', '\n', '\x01', and a
// byte of 0x80 or more as the code point of the same value.
std::string QuoteChar(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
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
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else if (c < 0x80) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else if (c <= 0xA0 || c == 0xAD) {  // not printable
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        AppendRune(out, c);
      }
  }
  out += '\'';
  return out;
}

// Skips ASCII eight bytes at a time and hands only the harder sequences to DecodeRune. An empty
// string is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint64_t w;
    // The size test must come first, since it keeps memcpy from reading past the end; the comma
    // expression loads w before its high bits are tested.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & kHighs) == 0)) {
      i += 8;
      continue;
    }
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Two-byte sequences (U+0080..U+07FF) are checked here; DecodeRune
    // judges the rest.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid) return false;
    i += d.width;
  }
  return true;
}

// s with every byte that does not start a valid UTF-8 sequence replaced.
std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.data() + i, d.width);
    }
    i += d.width;
  }
  return out;
}

// pos must be at least 1 and below the literal's length. Index 0 holds an empty string because the
// first letter already chose the literal and cannot mismatch. For "trx", pos is 2 and the text
// says 'u' was expected.
const char* LiteralContext(const char* literal, uint8_t pos) {
  // The messages name the literal and the letter it expected.
  switch (literal[0]) {
    case 't': {
      static const char* const k[] = {"", "in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')", "in literal true (expecting 'e')"};
      return k[pos];
    }
    case 'f': {
      static const char* const k[] = {"", "in literal false (expecting 'a')",
                                      "in literal false (expecting 'l')", "in literal false (expecting 's')",
                                      "in literal false (expecting 'e')"};
      return k[pos];
    }
    default: {
      static const char* const k[] = {"", "in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')", "in literal null (expecting 'l')"};
      return k[pos];
    }
  }
}

}  // namespace

// The handler is held by reference, so it must outlive the reader.
JsonReader::JsonReader(JsonHandler& handler, JsonReaderOptions options)
    : handler_(handler), options_(options), state_(State::kValue) {}

Error JsonReader::Feed(const char* data, size_t len) {
  if (err_) return err_;
  // The bool result is not needed here, because a failing Parse has already set err_.
  Parse(reinterpret_cast<const unsigned char*>(data), len);
  // Must follow Parse, which uses the old offset_ as the absolute offset of the piece's first
  // byte. The whole piece is counted even when Parse stopped partway through it.
  offset_ += len;
  return err_;
}

void JsonReader::Fail(unsigned char c, size_t pos, const char* context) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  FailText(std::move(msg), pos);
}

// pos is an absolute input offset, not an index into the piece. state_ is left as it was; the err_
// checks in Feed and Finish are what stop further parsing.
void JsonReader::FailText(std::string message, size_t pos) {
  err_ = Error::New(std::move(message));
  err_offset_ = pos;
}

// last_end_ must be set before this is called, since the first value's end is copied from it.
// Later values leave first_end_ alone.
void JsonReader::CompleteTopValue() {
  if (values_++ == 0) first_end_ = last_end_;
  state_ = options_.multiple_values ? State::kValue : State::kEndTop;
}

// Writes U+FFFD for a high surrogate that found no partner. It must run before anything later in
// the string is added to buf_, or the replacement would land out of order.
void JsonReader::AppendPendingSurrogate() {
  AppendRune(buf_, kRuneError);
  pending_high_ = 0;
}

void JsonReader::EmitString(std::string_view s) {
  std::string replaced;
  // Validation is skipped unless a raw byte of 0x80 or more was seen, because escapes are decoded
  // through AppendRune or to ASCII. The string is checked whole, so a UTF-8 sequence split between
  // two pieces is already joined.
  if (string_raw_high_ && !ValidUtf8(s)) {
    // replaced lives until the handler call returns, which is as long as the view into it has to
    // last.
    replaced = ReplaceInvalid(s);
    s = replaced;
  }
  if (string_is_key_) {
    handler_.Key(s);
  } else {
    handler_.String(s);
  }
}

bool JsonReader::Parse(const unsigned char* p, size_t n) {
  const size_t base = offset_;  // absolute offset of p[0]
  size_t i = 0;
  // Starting at 0 is right for a token carried over from the previous piece, whose continuation
  // begins at p[0]; tokens that begin in this piece set tok themselves.
  size_t tok = 0;  // where the current string segment or number starts in p

  // Ends a number just before p[i] (which is not consumed).
  auto end_number = [&] {
    std::string_view s;
    if (buffered_) {
      buf_.append(reinterpret_cast<const char*>(p) + tok, i - tok);
      s = buf_;
    } else {
      s = std::string_view(reinterpret_cast<const char*>(p) + tok, i - tok);
    }
    handler_.Number(s);
    if (depth_ > 0) {
      state_ = State::kAfterElement;
    } else {
      last_end_ = base + i;
      CompleteTopValue();
    }
  };
  // A string value or literal ended just before p[i].
  auto end_scalar = [&] {
    if (depth_ > 0) {
      state_ = State::kAfterElement;
    } else {
      last_end_ = base + i;
      state_ = State::kTopScalarEnd;
    }
  };
  // Runs before the Begin event and before i moves on, so a container that is too deep produces no
  // event and the error offset is that of its bracket.
  auto push = [&](bool object) -> bool {
    if (depth_ == kJsonMaxDepth) {
      FailText("exceeded max depth", base + i);
      return false;
    }
    // Word depth_ / 64 and bit depth_ % 64 describe the new level: with 70 containers open, the
    // next one uses bit 6 of word 1.
    uint64_t bit = uint64_t{1} << (depth_ & 63);
    if (object) {
      stack_[depth_ >> 6] |= bit;
    } else {
      // The bit has to be cleared explicitly, because an object closed earlier at this level
      // leaves its 1 behind.
      stack_[depth_ >> 6] &= ~bit;
    }
    ++depth_;
    return true;
  };
  // Closes the innermost container with the byte at p[i].
  auto close = [&] {
    // Read before depth_ drops, since InObject looks at the innermost open level and needs depth_
    // to be at least 1.
    bool object = InObject();
    --depth_;
    if (object) {
      handler_.EndObject();
    } else {
      handler_.EndArray();
    }
    // The bracket is consumed before last_end_ is taken, so the recorded end lies just past it.
    ++i;
    if (depth_ > 0) {
      state_ = State::kAfterElement;
    } else {
      last_end_ = base + i;
      CompleteTopValue();
    }
  };
  auto begin_string = [&](bool key) {
    string_is_key_ = key;
    buffered_ = false;
    string_raw_high_ = false;
    pending_high_ = 0;
    buf_.clear();
    ++i;
    tok = i;
    state_ = State::kString;
  };
  auto begin_number = [&](State s) {
    buffered_ = false;
    buf_.clear();
    tok = i;
    ++i;
    state_ = s;
  };

  // Each pass handles one state and has p[i] available, so states that need one byte may read it
  // without a check. States that skip ahead must test i == n again before reading.
  while (i < n) {
    switch (state_) {
      case State::kValue:
      case State::kValueOrClose: {
        while (i < n && IsSpace(p[i])) ++i;
        if (i == n) break;
        unsigned char c = p[i];
        // Only kValueOrClose accepts ']'. After a comma the state is kValue, so "[1,]" fails at
        // the bracket.
        if (state_ == State::kValueOrClose && c == ']') {
          close();
          break;
        }
        // Recorded once, before the byte is judged, so a byte that cannot begin a value counts as
        // well. In "1 2" with multiple_values the first value ends at offset 1 and this stores 2.
        if (depth_ == 0 && values_ > 0 && trailing_offset_ == npos) trailing_offset_ = base + i;
        switch (c) {
          case '{':
            if (!push(true)) return false;
            handler_.BeginObject();
            ++i;
            state_ = State::kKeyOrClose;
            break;
          case '[':
            if (!push(false)) return false;
            handler_.BeginArray();
            ++i;
            state_ = State::kValueOrClose;
            break;
          case '"':
            begin_string(false);
            break;
          case '-':
            begin_number(State::kNumMinus);
            break;
          case '0':
            begin_number(State::kNumZero);
            break;
          case 't':
          case 'f':
          case 'n':
            // The pointer refers to a string literal with static lifetime, so it remains usable
            // when the word continues in a later piece.
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            literal_pos_ = 1;
            ++i;
            state_ = State::kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              begin_number(State::kNumInt);
              break;
            }
            Fail(c, base + i, "looking for beginning of value");
            return false;
        }
        break;
      }

      case State::kKeyOrClose:
      case State::kKey: {
        while (i < n && IsSpace(p[i])) ++i;
        if (i == n) break;
        unsigned char c = p[i];
        if (c == '"') {
          begin_string(true);
        } else if (c == '}' && state_ == State::kKeyOrClose) {
          close();
        } else {
          Fail(c, base + i, "looking for beginning of object key string");
          return false;
        }
        break;
      }

      case State::kColon: {
        while (i < n && IsSpace(p[i])) ++i;
        if (i == n) break;
        if (p[i] != ':') {
          Fail(p[i], base + i, "after object key");
          return false;
        }
        ++i;
        state_ = State::kValue;
        break;
      }

      case State::kAfterElement: {
        while (i < n && IsSpace(p[i])) ++i;
        if (i == n) break;
        unsigned char c = p[i];
        bool object = InObject();
        if (c == ',') {
          ++i;
          state_ = object ? State::kKey : State::kValue;
        } else if (c == (object ? '}' : ']')) {
          close();
        } else {
          Fail(c, base + i, object ? "after object key:value pair" : "after array element");
          return false;
        }
        break;
      }

      case State::kString: {
        // A waiting high surrogate can pair only with an escape that follows directly, so any
        // other byte, the closing quote included, settles it as U+FFFD. At the end of a piece this
        // is not reached, and the surrogate waits for the next one.
        if (pending_high_ != 0 && p[i] != '\\') AppendPendingSurrogate();
        // Collects the OR of the bytes passed over, so one test of the high bits afterwards tells
        // whether any of them was non-ASCII. A block containing a special byte is left out and
        // rescanned byte by byte.
        uint64_t acc = 0;
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (HasSpecialByte(w)) break;
          acc |= w;
          i += 8;
        }
        while (i < n && (kClass[p[i]] & kPlain)) acc |= p[i++];
        if (acc & kHighs) string_raw_high_ = true;
        if (i == n) break;
        unsigned char c = p[i];
        if (c == '"') {
          std::string_view s;
          if (buffered_) {
            buf_.append(reinterpret_cast<const char*>(p) + tok, i - tok);
            s = buf_;
          } else {
            s = std::string_view(reinterpret_cast<const char*>(p) + tok, i - tok);
          }
          // Must happen before this string's buffer is reused; begin_string clears buf_ when the
          // next string starts.
          EmitString(s);
          ++i;
          if (string_is_key_) {
            state_ = State::kColon;
          } else {
            end_scalar();
          }
        } else if (c == '\\') {
          // Saves the raw bytes before the backslash. From here the string lives in buf_, and tok
          // is set again once the escape has been decoded.
          buf_.append(reinterpret_cast<const char*>(p) + tok, i - tok);
          buffered_ = true;
          ++i;
          state_ = State::kEscape;
        } else {
          Fail(c, base + i, "in string literal");
          return false;
        }
        break;
      }

      case State::kEscape: {
        unsigned char c = p[i];
        if (c == 'u') {
          escape_value_ = 0;
          escape_digits_ = 0;
          ++i;
          state_ = State::kUnicode;
          break;
        }
        char out;
        switch (c) {
          case '"':
            out = '"';
            break;
          case '\\':
            out = '\\';
            break;
          case '/':
            out = '/';
            break;
          case 'b':
            out = '\b';
            break;
          case 'f':
            out = '\f';
            break;
          case 'n':
            out = '\n';
            break;
          case 'r':
            out = '\r';
            break;
          case 't':
            out = '\t';
            break;
          default:
            Fail(c, base + i, "in string escape code");
            return false;
        }
        if (pending_high_ != 0) AppendPendingSurrogate();
        buf_ += out;
        ++i;
        tok = i;
        state_ = State::kString;
        break;
      }

      case State::kUnicode: {
        while (i < n && escape_digits_ < 4) {
          int h = HexValue(p[i]);
          if (h < 0) {
            Fail(p[i], base + i, "in \\u hexadecimal character escape");
            return false;
          }
          // Each digit shifts in four bits, so 00e9 builds up 0, 0, 0xE, 0xE9. The partial value
          // and digit count are fields, which lets the four digits span pieces.
          escape_value_ = escape_value_ << 4 | static_cast<uint32_t>(h);
          ++escape_digits_;
          ++i;
        }
        if (escape_digits_ < 4) break;
        uint32_t r = escape_value_;
        bool low = r >= 0xDC00 && r <= 0xDFFF;
        if (pending_high_ != 0 && low) {
          AppendRune(buf_, 0x10000 + ((pending_high_ - 0xD800) << 10) + (r - 0xDC00));
          pending_high_ = 0;
        } else {
          // A second high surrogate replaces the first, which becomes U+FFFD, and may still pair
          // with what follows. A low surrogate with none waiting becomes U+FFFD itself.
          if (pending_high_ != 0) AppendPendingSurrogate();
          if (r >= 0xD800 && r <= 0xDBFF) {
            pending_high_ = r;
          } else {
            AppendRune(buf_, low ? kRuneError : r);
          }
        }
        tok = i;
        state_ = State::kString;
        break;
      }

      case State::kLiteral: {
        while (i < n && literal_[literal_pos_] != '\0') {
          if (p[i] != static_cast<unsigned char>(literal_[literal_pos_])) {
            Fail(p[i], base + i, LiteralContext(literal_, literal_pos_));
            return false;
          }
          ++literal_pos_;
          ++i;
        }
        // True only when the piece ran out in mid-word. A literal whose last letter ends the piece
        // is reported right away.
        if (literal_[literal_pos_] != '\0') break;
        if (literal_[0] == 'n') {
          handler_.Null();
        } else {
          handler_.Bool(literal_[0] == 't');
        }
        end_scalar();
        break;
      }

      case State::kNumMinus: {
        unsigned char c = p[i];
        if (c == '0') {
          state_ = State::kNumZero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::kNumInt;
        } else {
          Fail(c, base + i, "in numeric literal");
          return false;
        }
        ++i;
        break;
      }

      case State::kNumInt:
        while (i < n && IsDigit(p[i])) ++i;
        if (i == n) break;
        [[fallthrough]];
      // A digit after a leading zero is not consumed but ends the number, so "[01]" fails at '1'
      // with "after array element", and with multiple_values a top-level "01" reads as the two
      // values 0 and 1.
      case State::kNumZero: {
        unsigned char c = p[i];
        if (c == '.') {
          state_ = State::kNumDot;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kNumExp;
          ++i;
        } else {
          end_number();
        }
        break;
      }

      case State::kNumDot: {
        if (!IsDigit(p[i])) {
          Fail(p[i], base + i, "after decimal point in numeric literal");
          return false;
        }
        ++i;
        state_ = State::kNumFrac;
        break;
      }

      case State::kNumFrac: {
        while (i < n && IsDigit(p[i])) ++i;
        if (i == n) break;
        unsigned char c = p[i];
        if (c == 'e' || c == 'E') {
          state_ = State::kNumExp;
          ++i;
        } else {
          end_number();
        }
        break;
      }

      case State::kNumExp:
      case State::kNumExpSign: {
        unsigned char c = p[i];
        if (IsDigit(c)) {
          state_ = State::kNumExpDigits;
        } else if ((c == '+' || c == '-') && state_ == State::kNumExp) {
          state_ = State::kNumExpSign;
        } else {
          Fail(c, base + i, "in exponent of numeric literal");
          return false;
        }
        ++i;
        break;
      }

      case State::kNumExpDigits: {
        while (i < n && IsDigit(p[i])) ++i;
        if (i == n) break;
        end_number();
        break;
      }

      case State::kTopScalarEnd:
        CompleteTopValue();  // p[i] is read in the next state
        break;

      case State::kEndTop: {
        while (i < n && IsSpace(p[i])) ++i;
        if (i == n) break;
        // With a single value allowed, the trailing offset and the error offset are the same byte.
        if (trailing_offset_ == npos) trailing_offset_ = base + i;
        Fail(p[i], base + i, "after top-level value");
        return false;
      }
    }
  }

  // Keep the part of a string or number that continues in the next piece.
  switch (state_) {
    case State::kString:
    case State::kNumMinus:
    case State::kNumZero:
    case State::kNumInt:
    case State::kNumDot:
    case State::kNumFrac:
    case State::kNumExp:
    case State::kNumExpSign:
    case State::kNumExpDigits:
      buf_.append(reinterpret_cast<const char*>(p) + tok, n - tok);
      buffered_ = true;
      break;
    default:
      break;
  }
  return true;
}

Error JsonReader::Finish() {
  if (err_) return err_;
  switch (state_) {
    case State::kTopScalarEnd:
      CompleteTopValue();
      return err_;
    case State::kEndTop:
      return err_;
    case State::kValue:
      // Reached between values when multiple_values is set. With no value read yet, as for empty
      // input, it falls to the error below.
      if (depth_ == 0 && values_ > 0) return err_;
      break;
    // These are the number states in which the text so far is a whole number; "-", "1." and "1e+"
    // end in other states and fail. Parse has already moved the digits into buf_, so it holds the
    // complete number. Inside a container the closing bracket is still due, so "[12" fails too.
    case State::kNumZero:
    case State::kNumInt:
    case State::kNumFrac:
    case State::kNumExpDigits:
      if (depth_ == 0) {
        handler_.Number(buf_);
        last_end_ = offset_;
        CompleteTopValue();
        return err_;
      }
      break;
    default:
      break;
  }
  FailText("unexpected end of JSON input", offset_);
  return err_;
}

}  // namespace rt::text
