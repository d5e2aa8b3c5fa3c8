// The {"text": ...} decoders: the command line's whole-input document and the
// create request's body read under the body limit.
#include "json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/base/format.h"
#include "runtime/http/http.h"

namespace wordtally {
namespace {

// Runs tables of JSON inputs through decodeTextDocument, which gets its input as one string, and
// decodeTextBody, which pulls it from an rt::Reader. For the second, LimitedBody plays a body with
// a size limit and FailingBody one whose read breaks off. Each body of the large table is replayed
// with several piece sizes and both ways of reporting the limit, and the result must be the same
// every time. kFFFD is U+FFFD in UTF-8, expected where the input has a lone surrogate or a stray
// 0xFF byte.
const std::string kFFFD = "\xEF\xBF\xBD";

// An innermost empty array wrapped until there are this many levels. The object around it in the
// cases adds one more, so Nest(9999) makes 10000 levels and is accepted, while Nest(10000) makes
// 10001 and is refused.
std::string Nest(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Unknown members are skipped here, whatever they hold, whereas the body decoder refuses them:
// {"te_xt":"a"} gives an empty text in this table and kInvalidJSON in the other. A null leaves the
// text as it was, so "a" followed by null stays "a".
TEST(DecodeTextDocumentTest, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"text":"a b"})", true, "a b"},
      {R"({"TEXT":"a b","extra":[1,2]})", true, "a b"},
      {R"({"Text":"x"})", true, "x"},
      {R"({"tExT":"x"})", true, "x"},
      {R"({"\u0074ext":"x"})", true, "x"},  // names match after unescaping
      {R"({"text":"a","text":"b"})", true, "b"},
      {R"({"text":"a","text":null})", true, "a"},
      {R"({"text":null,"TEXT":"b"})", true, "b"},
      {R"({"text":null})", true, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {" \t\r\n null \n", true, ""},
      {"\n{\"text\" : \"a\\nb\\t\\u00e9\"}\r\n", true, "a\nb\t\xC3\xA9"},
      {R"({"text":"\ud83d\ude00 \ud800"})", true, "\xF0\x9F\x98\x80 " + kFFFD},
      {"{\"text\":\"a\xFF"
       "b\"}",
       true, "a" + kFFFD + "b"},
      {R"({"te_xt":"a","text ":"b","texts":"c","tex":"d"})", true, ""},
      {R"({"other":{"text":5},"list":[{"text":"no"}],"n":1.5e3,"b":false})", true, ""},
      {R"({"deep":)" + Nest(9999) + "}", true, ""},  // 10000 levels with the object
      // Refused.
      {R"({"text":5})", false, ""},
      {R"({"text":true})", false, ""},
      {R"({"text":{}})", false, ""},
      {R"({"text":["a"]})", false, ""},
      {R"({"text":"a","text":5})", false, ""},
      {R"(["a"])", false, ""},
      {R"("a")", false, ""},
      {"5", false, ""},
      {"true", false, ""},
      {"", false, ""},
      {" \n\t ", false, ""},
      {R"({"text":"a"}{"text":"b"})", false, ""},
      {R"({"text":"a"} x)", false, ""},
      {R"({"text":"a",})", false, ""},
      {R"({"text":"a")", false, ""},
      {R"({'text':"a"})", false, ""},
      {R"({"deep":)" + Nest(10000) + "}", false, ""},
  };
  for (const auto& c : cases) {
    TextDecodeResult r = decodeTextDocument(c.in);
    // The nested cases are about 20000 bytes long; cutting them keeps a failure message readable.
    std::string in = c.in.size() > 60 ? c.in.substr(0, 60) + "..." : c.in;
    EXPECT_EQ(r.err.ok(), c.ok) << rt::Quote(in) << ": " << r.err.message();
    // Checked for refused inputs too: {"text":"a","text":5} must not hand out the "a" read before
    // the refusal.
    EXPECT_EQ(r.text, c.text) << rt::Quote(in);
  }
}

TEST(DecodeTextDocumentTest, SyntaxErrorsTakePrecedenceOverRefusedValues) {
  // A refused value early must not hide a syntax error later, and the
  // reverse: both are failures, and the message names the syntax error.
  struct Case {
    // The whole message is compared, so {"text":5,} and {"text":5} show the rule side by side: the
    // same refused number, reported only when no syntax error follows.
    std::string in, error;
  } cases[] = {
      {R"({"text":5,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"text":5} {})", "invalid character '{' after top-level value"},
      {R"(["a"] x)", "invalid character 'x' after top-level value"},
      {R"({"text":5})", "json: cannot unmarshal number into field \"text\" of type string"},
      {R"(["a"])", "json: cannot unmarshal array into an object with a text field"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextDocument(c.in).err.message(), c.error) << c.in;
}

// Yields a body in pieces of the given sizes (cycled), never more than limit
// bytes in all; a read past the limit fails with ErrBodyTooLarge. With
// error_with_data the last bytes before the limit come with that error.
class LimitedBody : public rt::Reader {
 public:
  // pieces must hold at least one size, since Read takes an index modulo its length, and no size
  // may be 0: a read of no bytes without an error is how the end of the body is told.
  LimitedBody(std::string body, std::vector<size_t> pieces, bool error_with_data, size_t limit = 65536)
      : body_(std::move(body)),
        pieces_(std::move(pieces)),
        error_with_data_(error_with_data),
        limit_(limit) {}

  rt::IoResult Read(char* buf, size_t len) override {
    size_t end = std::min(body_.size(), limit_);
    // The end of the body is tested before the limit. A body of exactly 65536 bytes has both at
    // the same position and must end cleanly; with 65537 bytes only the limit is reached, and the
    // next line gives the error.
    if (pos_ == body_.size()) return {0, rt::Error()};
    if (pos_ == end) return {0, rt::http::ErrBodyTooLarge()};
    // One piece size is used up per read, even when len or the limit cuts it short. With pieces
    // {3, 7, 1, 4096} and a large buffer the reads give 3, 7, 1 and 4096 bytes, then 3 again.
    size_t n = std::min({len, pieces_[next_++ % pieces_.size()], end - pos_});
    std::copy_n(body_.data() + pos_, n, buf);
    pos_ += n;
    // Bytes and error arrive in one result, so a decoder that looked at the error first would lose
    // the last n bytes. A body that just fits the limit never takes this way out.
    if (error_with_data_ && pos_ == limit_ && body_.size() > limit_) return {n, rt::http::ErrBodyTooLarge()};
    return {n, rt::Error()};
  }

 private:
  std::string body_;
  std::vector<size_t> pieces_;
  bool error_with_data_;
  size_t limit_;
  // Bytes handed out so far; never beyond the smaller of the body's size and limit_.
  size_t pos_ = 0;
  size_t next_ = 0;
};

// head, then spaces, then tail: total bytes in all.
std::string Pad(const std::string& head, size_t total, const std::string& tail = "") {
  // total must be at least the length of head and tail together, or the unsigned subtraction wraps
  // around. Pad(kObj, 65536, "5") puts 65523 spaces between the 12 bytes of kObj and the 5.
  return head + std::string(total - head.size() - tail.size(), ' ') + tail;
}

const char* Name(BodyDecodeOutcome o) {
  switch (o) {
    case BodyDecodeOutcome::kOK:
      return "OK";
    case BodyDecodeOutcome::kTooLarge:
      return "TooLarge";
    case BodyDecodeOutcome::kInvalidJSON:
      return "InvalidJSON";
    case BodyDecodeOutcome::kTrailing:
      return "Trailing";
  }
  // Reached only by a value outside the enumerators above; the table then fails with a readable
  // mismatch.
  return "?";
}

TEST(DecodeTextBodyTest, Table) {
  using O = BodyDecodeOutcome;
  // 12 bytes long and a complete value, so whatever but white space follows it within the limit is
  // trailing data.
  const std::string kObj = R"({"text":"a"})";
  struct Case {
    std::string name, body;
    O want;
    std::string text;
  } cases[] = {
      {"plain", R"({"text":"a b"})", O::kOK, "a b"},
      {"case-folded name", R"({"Text":"a b"})", O::kOK, "a b"},
      {"last wins", R"({"TEXT":"a","text":"b"})", O::kOK, "b"},
      {"null keeps", R"({"text":"a","text":null})", O::kOK, "a"},
      {"top null", "null", O::kOK, ""},
      {"empty object", "{}", O::kOK, ""},
      {"white space around", " \r\n{\"text\":\"x\"}\n\t  \n", O::kOK, "x"},
      {"unknown member", R"({"text":"a","extra":1})", O::kInvalidJSON, ""},
      {"unknown member first", R"({"extra":null,"text":"a"})", O::kInvalidJSON, ""},
      {"name differs", R"({"te_xt":"a"})", O::kInvalidJSON, ""},
      {"number", R"({"text":5})", O::kInvalidJSON, ""},
      {"object", R"({"text":{}})", O::kInvalidJSON, ""},
      {"array", R"({"text":[]})", O::kInvalidJSON, ""},
      {"bool", R"({"text":false})", O::kInvalidJSON, ""},
      {"top array", R"(["a"])", O::kInvalidJSON, ""},
      {"top string", R"("a")", O::kInvalidJSON, ""},
      {"top number", "5", O::kInvalidJSON, ""},
      {"empty", "", O::kInvalidJSON, ""},
      {"blank", "  \n ", O::kInvalidJSON, ""},
      {"truncated", R"({"text":"a")", O::kInvalidJSON, ""},
      {"malformed", R"({"text":"a",})", O::kInvalidJSON, ""},
      {"too deep", R"({"text":"a","x":)" + Nest(10000) + "}", O::kInvalidJSON, ""},
      {"second object", R"({"text":"a b"} {"text":"c"})", O::kTrailing, ""},
      {"adjacent object", kObj + "{}", O::kTrailing, ""},
      {"garbage", kObj + "x", O::kTrailing, ""},
      {"stray bracket", kObj + " ]", O::kTrailing, ""},
      {"truncated second", kObj + R"( {"text":)", O::kTrailing, ""},
      {"second number", kObj + " 5", O::kTrailing, ""},
      {"refused first value beats trailing", R"({"text":5} x)", O::kInvalidJSON, ""},
      // The limit: 65536 bytes are read, the 65537th is refused.
      {"65536 with padding", Pad(kObj, 65536), O::kOK, "a"},
      {"65537 with padding", Pad(kObj, 65537), O::kTooLarge, ""},
      {"65536 in the text", R"({"text":")" + std::string(65525, 'a') + "\"}", O::kOK,
       std::string(65525, 'a')},
      {"65537 in the text", R"({"text":")" + std::string(65526, 'a') + "\"}", O::kTooLarge, ""},
      {"null at the limit", Pad("", 65536, "null"), O::kOK, ""},
      // Over the limit: whatever the bytes before it decide, decides.
      {"syntax error early", Pad(R"({"text":x)", 100000), O::kInvalidJSON, ""},
      {"refused value early", Pad(R"({"text":5})", 100000), O::kInvalidJSON, ""},
      {"unknown member early", Pad(R"({"b":1,"text":"a"})", 100000), O::kInvalidJSON, ""},
      {"garbage early", Pad(kObj + " x", 100000), O::kTrailing, ""},
      {"second value early", Pad(kObj + "{}", 100000), O::kTrailing, ""},
      {"unfinished second value", Pad(kObj + R"( {"a":)", 100000), O::kTooLarge, ""},
      {"unfinished first value", Pad(R"({"text":)", 100000), O::kTooLarge, ""},
      {"text past the limit", R"({"text":")" + std::string(70000, 'a') + "\"}", O::kTooLarge, ""},
      // A top-level scalar is complete only with the byte after it.
      {"number on the last byte", Pad(kObj, 65536, "5") + "  ", O::kTooLarge, ""},
      {"number at the end", Pad(kObj, 65536, "5"), O::kTrailing, ""},
      {"string on the last byte", Pad("", 65536, "\"a\"") + " ", O::kTooLarge, ""},
      {"string before the last byte", Pad("", 65536, "\"a\" ") + " ", O::kInvalidJSON, ""},
      {"null on the last byte", Pad("", 65536, "null") + " ", O::kTooLarge, ""},
  };
  // Pieces of 1 cut every token at every place, and {65535, 2} puts a boundary one byte before the
  // limit. The larger sizes are upper bounds, as the decoder's own buffer may be smaller.
  const std::vector<std::vector<size_t>> splits = {{8192}, {65536}, {1}, {3, 7, 1, 4096}, {65535, 2}};
  for (const auto& c : cases) {
    // The limit cases are exactly as long as their names say.
    if (c.name.starts_with("6553")) {
      // Guards the arithmetic of the table: the member's opening takes 9 bytes and its end 2, so
      // 65525 letters make 65536. An ASSERT, because a wrong length would test the wrong side of
      // the limit.
      ASSERT_EQ(std::to_string(c.body.size()), c.name.substr(0, 5));
    }
    for (const auto& split : splits) {
      // Makes a difference only for bodies longer than the limit; the others are read the same way
      // twice.
      for (bool error_with_data : {false, true}) {
        // Built anew for each run, since reading moves its position and its place in the piece
        // sizes.
        LimitedBody body(c.body, split, error_with_data);
        BodyDecodeResult r = decodeTextBody(body);
        std::string where =
            c.name + " / pieces of " + std::to_string(split[0]) + (error_with_data ? " / eager" : "");
        EXPECT_STREQ(Name(r.outcome), Name(c.want)) << where << ": " << r.err.message();
        // Compared with == inside EXPECT_TRUE, so that a mismatch prints a length and not 65525
        // letters.
        EXPECT_TRUE(r.text == c.text) << where << ": got " << r.text.size() << " bytes";
        EXPECT_EQ(r.err.ok(), c.want == O::kOK) << where;
        // Holds in both directions: a body of 100000 bytes refused for an early syntax error must
        // not carry the limit's error.
        EXPECT_EQ(rt::Is(r.err, rt::http::ErrBodyTooLarge()), c.want == O::kTooLarge) << where;
      }
    }
  }
}

// Yields a prefix, then fails with its own error.
class FailingBody : public rt::Reader {
 public:
  FailingBody(std::string prefix, rt::Error err) : prefix_(std::move(prefix)), err_(std::move(err)) {}
  rt::IoResult Read(char* buf, size_t len) override {
    // There is no clean end: once the prefix is used up, every further read gives the error again.
    if (prefix_.empty()) return {0, err_};
    size_t n = std::min(len, prefix_.size());
    std::copy_n(prefix_.data(), n, buf);
    prefix_.erase(0, n);
    return {n, rt::Error()};
  }

 private:
  std::string prefix_;
  rt::Error err_;
};

// A failed read is no end of input. After the complete {"text":"a"} the decoder cannot tell that
// nothing follows, so the outcome is kTrailing, and the read's own error has to come through in
// err.
TEST(DecodeTextBodyTest, OtherReadErrors) {
  const rt::Error broken = rt::Error::New("connection reset");
  struct Case {
    std::string prefix;
    BodyDecodeOutcome want;
  } cases[] = {
      {"", BodyDecodeOutcome::kInvalidJSON},
      {R"({"te)", BodyDecodeOutcome::kInvalidJSON},
      {R"({"text":"a"} )", BodyDecodeOutcome::kTrailing},
      {R"({"text":5})", BodyDecodeOutcome::kInvalidJSON},  // the refusal was known first
  };
  for (const auto& c : cases) {
    FailingBody body(c.prefix, broken);
    BodyDecodeResult r = decodeTextBody(body);
    EXPECT_STREQ(Name(r.outcome), Name(c.want)) << c.prefix;
    // Only the refused number keeps an error of its own; in the other cases the cause must still
    // be found in err.
    EXPECT_EQ(rt::Is(r.err, broken), c.prefix != R"({"text":5})") << c.prefix;
  }
}

}  // namespace
}  // namespace wordtally
