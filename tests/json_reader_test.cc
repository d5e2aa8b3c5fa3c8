// The streaming JSON reader: grammar, string decoding, nesting limit, value
// boundaries, and independence from how the input is split into pieces.
#include "runtime/text/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/format.h"

namespace rt::text {
namespace {

// Writes the events as a compact trace: { } [ ] k"key" s"str" n1.5 true false null.
class TraceHandler : public JsonHandler {
 public:
  // Public so that a test can read it straight from the handler, even after a failed run, when it
  // holds the events delivered before the error.
  std::string trace;
  void BeginObject() override { Add("{"); }
  void EndObject() override { Add("}"); }
  void BeginArray() override { Add("["); }
  void EndArray() override { Add("]"); }
  // The k tag keeps a key apart from a string value: {"a":"b"} gives { k"a" s"b" }.
  void Key(std::string_view k) override { Add('k', Quote(k)); }
  void String(std::string_view s) override { Add('s', Quote(s)); }
  // The number arrives as text and is traced as it was spelled, so 0.0E-0 must come out as n0.0E-0
  // and not as a converted value.
  void Number(std::string_view n) override { Add('n', n); }
  void Bool(bool b) override { Add(b ? "true" : "false"); }
  void Null() override { Add("null"); }

 private:
  // The space goes in front of an event only when something is already there, so [1] gives "[ n1
  // ]" with no blank at either end for the expected strings to match.
  void Add(std::string_view e) {
    if (!trace.empty()) trace += ' ';
    trace += e;
  }
  void Add(char tag, std::string_view e) {
    if (!trace.empty()) trace += ' ';
    trace += tag;
    trace += e;
  }
};

// What a test can observe of one run. The defaulted == compares all the fields, so two runs match
// only if offsets and counts agree as well as events and message.
struct Outcome {
  std::string trace;
  std::string error;  // message, "" for none
  // Counted in bytes from the start of the whole input, not of the piece in which the error was
  // met.
  size_t error_offset = 0;
  size_t values = 0;
  // Offset one past the last byte of the first value, 3 for " 12 ". Stays 0 if no value was
  // completed.
  size_t first_end = 0;
  // Offset of the first byte after the first value that is not whitespace, or npos if there is
  // none.
  size_t trailing = JsonReader::npos;

  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome when an EXPECT_EQ fails. It has to be in the same namespace as the
// type to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{trace=" << o.trace << " error=" << Quote(o.error) << "@" << o.error_offset
            << " values=" << o.values << " first_end=" << o.first_end
            << " trailing=" << static_cast<long long>(o.trailing) << "}";
}

// Feeds input in pieces of the given sizes (repeated; empty = one piece),
// then declares its end unless an error came first.
Outcome Read(std::string_view input, std::vector<size_t> pieces = {}, JsonReaderOptions options = {}) {
  // Declared before the reader, which is given it once and reports to it during later calls, so it
  // is destroyed after the reader.
  TraceHandler h;
  JsonReader r(h, options);
  Error err;
  size_t k = 0;
  // Empty input skips the loop and goes straight to Finish(), which then has to report the missing
  // value at offset 0.
  while (!input.empty() && !err) {
    // Sizes are reused in turn: {5, 1, 7} cuts 15 bytes into 5, 1, 7 and 2. With no sizes the
    // modulo is not evaluated, so there is no division by zero. Sizes must be above zero, as a
    // lone 0 would leave the input unchanged and loop forever.
    size_t n = pieces.empty() ? input.size() : std::min(input.size(), pieces[k++ % pieces.size()]);
    err = r.Feed(input.substr(0, n));
    input.remove_prefix(n);
  }
  if (!err) err = r.Finish();
  // The reader must hold the same error that its last call returned; on success this compares two
  // empty errors.
  EXPECT_TRUE(r.error().same(err));
  // first_value_end() is asked for only once a value has been completed; otherwise 0 stands in for
  // it.
  return {h.trace,
          err.message(),
          r.error_offset(),
          r.values(),
          r.values() > 0 ? r.first_value_end() : 0,
          r.trailing_offset()};
}

// Every split of the input must give what one piece gives.
void ExpectSameInPieces(std::string_view input, JsonReaderOptions options = {}) {
  Outcome whole = Read(input, {}, options);
  // Pieces of one byte ensure that no longer token arrives whole. The last list mixes sizes, so
  // its cuts are unevenly spaced.
  for (auto pieces : std::vector<std::vector<size_t>>{{1}, {2}, {3}, {5, 1, 7}}) {
    // Only the first size is printed, so "pieces of 5" means the list {5, 1, 7}.
    EXPECT_EQ(Read(input, pieces, options), whole) << Quote(input) << " in pieces of " << pieces[0];
  }
}

// Numbers keep their spelling, and a repeated key is reported each time it occurs, without merging
// or an error.
TEST(JsonReaderTest, AcceptsValidDocuments) {
  struct Case {
    std::string in, trace;
  } cases[] = {
      {"{}", "{ }"},
      {" \t\n\r[ ]\r\n\t ", "[ ]"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"\"\"", "s\"\""},
      {"0", "n0"},
      {"-0", "n-0"},
      {"123", "n123"},
      {"-1.5e+3", "n-1.5e+3"},
      {"0.0E-0", "n0.0E-0"},
      {"1e5", "n1e5"},
      {"[0,1,-2,3.25,4E2]", "[ n0 n1 n-2 n3.25 n4E2 ]"},
      {R"({"a":[1,{"b":null}],"c":{},"d":[],"e":true,"f":false,"g":"h"})",
       R"({ k"a" [ n1 { k"b" null } ] k"c" { } k"d" [ ] k"e" true k"f" false k"g" s"h" })"},
      {"{ \"a\" : 1 , \"a\" : 2 }", "{ k\"a\" n1 k\"a\" n2 }"},
      {"[[[]],[[]]]", "[ [ [ ] ] [ [ ] ] ]"},
  };
  for (const auto& c : cases) {
    Outcome o = Read(c.in);
    EXPECT_EQ(o.error, "") << c.in;
    EXPECT_EQ(o.trace, c.trace) << c.in;
    // A bare scalar such as 123 reaches this count only because Read() ends with Finish().
    EXPECT_EQ(o.values, 1u) << c.in;
    ExpectSameInPieces(c.in);
  }
}

TEST(JsonReaderTest, RefusesInvalidDocuments) {
  struct Case {
    std::string in, error;
    // Zero-based offset of the refused byte, or the input's length if it ended too early: 3 for
    // both "[1,]" and "[1,". A leading zero is a whole number by itself, so "01" fails at offset 1
    // as a byte after the value. A byte from 0x80 up is named as the code point of the same
    // number, so 0xEF appears in the message as U+00EF, encoded C3 AF.
    size_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"{", "unexpected end of JSON input", 1},
      {"[1,", "unexpected end of JSON input", 3},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"\"abc", "unexpected end of JSON input", 4},
      {"\"\\u00", "unexpected end of JSON input", 5},
      {"tru", "unexpected end of JSON input", 3},
      {"-", "unexpected end of JSON input", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[,1]", "invalid character ',' looking for beginning of value", 1},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{\"a\":1]", "invalid character ']' after object key:value pair", 6},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[1}", "invalid character '}' after array element", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"[01]", "invalid character '1' after array element", 2},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {".5", "invalid character '.' looking for beginning of value", 0},
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"-.5", "invalid character '.' in numeric literal", 1},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"1e+-2", "invalid character '-' in exponent of numeric literal", 3},
      {"0x10", "invalid character 'x' after top-level value", 1},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
      {"True", "invalid character 'T' looking for beginning of value", 0},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3},
      {"fase", "invalid character 's' in literal false (expecting 'l')", 2},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\U0041\"", "invalid character 'U' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", 0},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 0},
      {"{\"a\":1}x", "invalid character 'x' after top-level value", 7},
      {"{}{}", "invalid character '{' after top-level value", 2},
      {"1 2", "invalid character '2' after top-level value", 2},
      {"\"a\"\"b\"", "invalid character '\"' after top-level value", 3},
      {"null,", "invalid character ',' after top-level value", 4},
  };
  for (const auto& c : cases) {
    Outcome o = Read(c.in);
    EXPECT_EQ(o.error, c.error) << Quote(c.in);
    EXPECT_EQ(o.error_offset, c.offset) << Quote(c.in);
    ExpectSameInPieces(c.in);
  }
}

TEST(JsonReaderTest, ErrorIsStickyAndFurtherInputIgnored) {
  TraceHandler h;
  JsonReader r(h);
  Error first = r.Feed("[1,]");
  ASSERT_TRUE(first);
  EXPECT_TRUE(r.Feed("[2]").same(first));
  EXPECT_TRUE(r.Finish().same(first));
  // The 1 was delivered before the error, so a handler can see part of a bad document. Had the
  // later "[2]" been read, its events would follow here.
  EXPECT_EQ(h.trace, "[ n1");
  EXPECT_EQ(r.error_offset(), 3u);
}

TEST(JsonReaderTest, DecodesStrings) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    // The case with \xFF is written as two adjacent literals because the b after it is a hex digit
    // and would be taken into the escape.
    std::string literal;  // the JSON string, quotes included
    // The value with an embedded NUL needs its length given, 1 + 2 + 3 + 1 = 7 bytes, or the
    // constructor would stop at the NUL.
    std::string want;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
      {R"("\ud83d")", kFFFD},                                   // high surrogate at the end
      {R"("\ude00")", kFFFD},                                   // lone low surrogate
      {R"("\ud83dx")", kFFFD + "x"},                            // high then a plain byte
      {R"("\ud83d\u0041")", kFFFD + "A"},                       // high then a non-surrogate escape
      {R"("\ud83d\n")", kFFFD + "\n"},                          // high then a short escape
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},  // the second high pairs
      {R"("\ude00\ud83d")", kFFFD + kFFFD},
      {"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "h\xC3\xA9llo \xF0\x9F\x98\x80"},  // valid raw UTF-8 kept
      {"\"a\xFF"
       "b\"",
       "a" + kFFFD + "b"},
      {"\"\xC3\"", kFFFD},                                      // cut short by the closing quote
      {"\"\xE2\x82\"", kFFFD + kFFFD},                          // one U+FFFD per byte
      {"\"\xED\xA0\x80\"", kFFFD + kFFFD + kFFFD},              // an encoded surrogate
      {"\"\xC0\xAF\"", kFFFD + kFFFD},                          // overlong
      {"\"\xF4\x90\x80\x80\"", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\"\xC3\\u00a9\"", kFFFD + "\xC2\xA9"},                  // raw lead byte then an escape
      {"\"\\u00e9\xA9\"", "\xC3\xA9" + kFFFD},                  // escape then a raw continuation byte
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    Outcome o = Read(c.literal);
    EXPECT_EQ(o.error, "") << Quote(c.literal);
    EXPECT_EQ(o.trace, std::string("s") + Quote(c.want)) << Quote(c.literal);
    // Keys decode the same way.
    std::string doc = std::string("{") + c.literal + ":0}";
    EXPECT_EQ(Read(doc).trace, std::string("{ k") + Quote(c.want) + " n0 }") << Quote(c.literal);
    ExpectSameInPieces(c.literal);
    // The brace moves the literal along by one byte, so pieces of 2 and 3 cut it in other places
    // than the run above.
    ExpectSameInPieces(doc);
  }
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonReaderTest, NestingLimit) {
  // 10000 levels are fine, the 10001st opening bracket is refused where it is.
  Outcome ok = Read(Repeat("[", 10000) + Repeat("]", 10000));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.values, 1u);
  Outcome deep = Read(Repeat("[", 10001) + Repeat("]", 10001));
  EXPECT_EQ(deep.error, "exceeded max depth");
  EXPECT_EQ(deep.error_offset, 10000u);
  // Arrays and objects share one limit: after 10000 arrays, the brace at offset 10000 is already
  // too deep.
  Outcome deep_object = Read(Repeat("[", 10000) + "{}" + Repeat("]", 10000));
  EXPECT_EQ(deep_object.error, "exceeded max depth");
  EXPECT_EQ(deep_object.error_offset, 10000u);

  // A million open brackets end in the same error, whole or in small pieces.
  std::string million(1000000, '[');
  EXPECT_EQ(Read(million).error, "exceeded max depth");
  // The error falls in the third piece, which starts at 8192. The expected 10000, not 1808, shows
  // that offsets run on across pieces.
  EXPECT_EQ(Read(million, {4096}).error_offset, 10000u);
}

TEST(JsonReaderTest, DeepMixedNestingClosesInOrder) {
  // Alternating arrays and objects 10000 deep: every level must remember its
  // kind, so each closing bracket is checked against the right opener.
  std::string open = Repeat("[{\"k\":", 5000);
  std::string close = Repeat("}]", 5000);
  // The document is exactly 10000 levels deep, the most allowed. The opening unit is 6 bytes and
  // 4093 = 6 * 682 + 1, so each cut there lands one byte further into the unit.
  Outcome ok = Read(open + "1" + close, {4093});
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.values, 1u);
  // Swapping one closer deep inside is found at its offset.
  std::string bad = open + "1" + close;
  // 30000 bytes of openers, 1 for the number and 5000 for 2500 closed pairs give 35001. Even
  // offsets within close hold '}', which the assertion checks before the swap.
  size_t pos = open.size() + 1 + 2 * 2500;  // the '}' of level 5000 from the top
  ASSERT_EQ(bad[pos], '}');
  bad[pos] = ']';
  Outcome o = Read(bad);
  // The message speaks of a key:value pair because the innermost open level is an object; a reader
  // that had lost track of it would accept the ']' or blame an array.
  EXPECT_EQ(o.error, "invalid character ']' after object key:value pair");
  EXPECT_EQ(o.error_offset, pos);
}

TEST(JsonReaderTest, FirstValueEndAndWhatFollows) {
  struct Case {
    std::string in;
    bool multiple;
    // In both modes trailing is set even if the byte found there is then refused: "{} x" gives 3
    // either way, and only the message differs. Input with no value is an error in multiple mode
    // too.
    size_t values, first_end, trailing;
    std::string error;
  } cases[] = {
      {" {\"a\":1}  \n", false, 1, 8, JsonReader::npos, ""},
      {" 12 ", false, 1, 3, JsonReader::npos, ""},
      {"12", false, 1, 2, JsonReader::npos, ""},
      {"\"s\"\t", false, 1, 3, JsonReader::npos, ""},
      {"{} x", false, 1, 2, 3, "invalid character 'x' after top-level value"},
      {"12x", false, 1, 2, 2, "invalid character 'x' after top-level value"},
      // A sequence of values, adjacent or apart.
      {"{} {\"a\":1} 3 \"s\" ", true, 4, 2, 3, ""},
      {"1\"a\"", true, 2, 1, 1, ""},
      {"truefalse", true, 2, 4, 4, ""},
      {"[]  ", true, 1, 2, JsonReader::npos, ""},
      {"{} x", true, 1, 2, 3, "invalid character 'x' looking for beginning of value"},
      {"{} {", true, 1, 2, 3, "unexpected end of JSON input"},
      {"", true, 0, 0, JsonReader::npos, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Outcome o = Read(c.in, {}, {.multiple_values = c.multiple});
    EXPECT_EQ(o.error, c.error) << Quote(c.in);
    EXPECT_EQ(o.values, c.values) << Quote(c.in);
    EXPECT_EQ(o.first_end, c.first_end) << Quote(c.in);
    EXPECT_EQ(o.trailing, c.trailing) << Quote(c.in);
    ExpectSameInPieces(c.in, {.multiple_values = c.multiple});
  }
}

// An array or object counts as complete at its closing bracket. A top-level scalar waits for one
// more byte or Finish(), even "a" and true, whose last byte is already there.
TEST(JsonReaderTest, TopLevelScalarCompletesWithTheNextByteOrTheEnd) {
  struct Case {
    std::string in;
    size_t values_before_finish;
  } cases[] = {
      {"{}", 1}, {"[1]", 1}, {"\"a\"", 0}, {"true", 0}, {"null", 0}, {"5", 0}, {"\"a\" ", 1}, {"5 ", 1},
  };
  for (const auto& c : cases) {
    TraceHandler h;
    JsonReader r(h);
    ASSERT_FALSE(r.Feed(c.in)) << c.in;
    EXPECT_EQ(r.values(), c.values_before_finish) << c.in;
    ASSERT_FALSE(r.Finish()) << c.in;
    // Finish() completes a waiting scalar but must not count again a value that was already
    // complete, as in "5 ".
    EXPECT_EQ(r.values(), 1u) << c.in;
  }
}

TEST(JsonReaderTest, LongTokensAcrossPieces) {
  // Strings and numbers longer than the pieces they arrive in, with escapes
  // and multi-byte sequences split at every position.
  std::string text = Repeat("ab\\u00e9\xC3\xA9\\ud83d\\ude00\xF0\x9F\x98\x80 \\\"", 300);
  // Each 29-byte unit of text decodes to 16 bytes, since the escaped and the raw form of a
  // character give the same UTF-8. As 29 shares no factor with 2, 3, 4, 63, 64 or 65, cuts at
  // those sizes pass through all positions in the unit.
  std::string want = Repeat("ab\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80 \"", 300);
  std::string doc = "[\"" + text + "\"," + std::string(5000, '7') + ".5e-3]";
  Outcome o = Read(doc);
  // A token spread over many pieces must still arrive as one event, here a single string and a
  // single number.
  EXPECT_EQ(o.trace, std::string("[ s") + Quote(want) + " n" + std::string(5000, '7') + ".5e-3 ]");
  ExpectSameInPieces(doc);
  for (size_t piece : {4u, 63u, 64u, 65u, 1000u}) EXPECT_EQ(Read(doc, {piece}), o) << piece;
}

}  // namespace
}  // namespace rt::text
