// Feeds arbitrary bytes to the JSON reader and both text decoders and checks
// what must hold for every input:
//   - how the input is split into pieces changes nothing (reader events,
//     errors and offsets; body outcomes and texts);
//   - the single-value and the value-sequence modes agree on the first value;
//   - every decoded key, string and text is valid UTF-8;
//   - the body decoder accepts only what the whole-input decoder accepts, with
//     the same text, and never refuses a body it could read whole as too large;
//   - under a body limit, any outcome other than "too large" is the outcome
//     without the limit (the bytes before the limit decided it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "runtime/base/utf8.h"
#include "runtime/http/http.h"
#include "runtime/text/json_reader.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    rt::DecodedRune d = rt::DecodeRune(s.substr(i));
    if (d.invalid) return false;
    i += d.width;
  }
  return true;
}

// Records the events; every decoded key and string must be valid UTF-8.
class TraceHandler : public rt::text::JsonHandler {
 public:
  std::string trace;
  void BeginObject() override { trace += '{'; }
  void EndObject() override { trace += '}'; }
  void BeginArray() override { trace += '['; }
  void EndArray() override { trace += ']'; }
  void Key(std::string_view k) override {
    Check(ValidUtf8(k), "decoded key is not valid UTF-8");
    Add('k', k);
  }
  void String(std::string_view s) override {
    Check(ValidUtf8(s), "decoded string is not valid UTF-8");
    Add('s', s);
  }
  void Number(std::string_view n) override { Add('n', n); }
  void Bool(bool b) override { trace += b ? 't' : 'f'; }
  void Null() override { trace += '0'; }

 private:
  void Add(char tag, std::string_view s) {
    trace += tag;
    trace += std::to_string(s.size());
    trace += ':';
    trace += s;
  }
};

struct ReadOutcome {
  std::string trace, error;
  size_t error_offset, values, first_end, trailing;
  bool operator==(const ReadOutcome&) const = default;
};

ReadOutcome Read(std::string_view in, size_t piece, bool multiple) {
  TraceHandler h;
  rt::text::JsonReader r(h, {.multiple_values = multiple});
  rt::Error err;
  while (!in.empty() && !err) {
    size_t n = std::min(in.size(), piece);
    err = r.Feed(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (!err) err = r.Finish();
  return {h.trace,
          err.message(),
          r.error_offset(),
          r.values(),
          r.values() > 0 ? r.first_value_end() : 0,
          r.trailing_offset()};
}

// Yields body in pieces of the given size, at most limit bytes; a read past
// the limit fails with ErrBodyTooLarge.
class LimitedBody : public rt::Reader {
 public:
  LimitedBody(std::string_view body, size_t piece, size_t limit)
      : body_(body), piece_(piece), limit_(limit) {}
  rt::IoResult Read(char* buf, size_t len) override {
    size_t end = std::min(body_.size(), limit_);
    if (pos_ == body_.size()) return {0, rt::Error()};
    if (pos_ == end) return {0, rt::http::ErrBodyTooLarge()};
    size_t n = std::min({len, piece_, end - pos_});
    std::copy_n(body_.data() + pos_, n, buf);
    pos_ += n;
    return {n, rt::Error()};
  }

 private:
  std::string_view body_;
  size_t piece_, limit_, pos_ = 0;
};

wordtally::BodyDecodeResult Body(std::string_view in, size_t piece, size_t limit) {
  LimitedBody body(in, piece, limit);
  return wordtally::decodeTextBody(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t piece = 1 + size % 7;

  // The reader: pieces change nothing; the two modes agree on the first value.
  ReadOutcome single = Read(in, size + 1, false);
  Check(Read(in, 1, false) == single, "single mode: 1-byte pieces differ");
  Check(Read(in, piece, false) == single, "single mode: pieces differ");
  ReadOutcome multi = Read(in, size + 1, true);
  Check(Read(in, piece, true) == multi, "multiple mode: pieces differ");
  Check(single.values <= 1, "single mode completed more than one value");
  if (single.values == 1) {
    Check(multi.values >= 1 && multi.first_end == single.first_end, "modes disagree on the first value");
    Check(single.trailing == multi.trailing, "modes disagree on what follows");
  }
  if (single.error.empty()) Check(multi.error.empty() && multi.values == 1, "single ok but multiple not");

  // The whole-input decoder.
  wordtally::TextDecodeResult doc = wordtally::decodeTextDocument(in);
  Check(ValidUtf8(doc.text), "document text is not valid UTF-8");
  if (doc.err.ok()) Check(single.error.empty(), "document accepted despite a syntax error");
  if (!doc.err.ok()) Check(doc.text.empty(), "failed document with a text");

  // The body decoder, read whole.
  using O = wordtally::BodyDecodeOutcome;
  wordtally::BodyDecodeResult whole = Body(in, 8192, size);
  wordtally::BodyDecodeResult bytewise = Body(in, 1, size);
  Check(whole.outcome == bytewise.outcome && whole.text == bytewise.text, "body: 1-byte pieces differ");
  Check(whole.outcome != O::kTooLarge, "body refused as too large though within the limit");
  Check(whole.err.ok() == (whole.outcome == O::kOK), "body error does not match the outcome");
  if (whole.outcome == O::kOK) Check(doc.err.ok() && doc.text == whole.text, "body accepted, document not");
  if (whole.outcome == O::kTrailing) Check(!doc.err.ok(), "trailing body accepted as a document");
  if (doc.err.ok())
    Check(whole.outcome == O::kOK || whole.outcome == O::kInvalidJSON, "document ok, body not");

  // Under a limit: anything but "too large" is what the bytes before the
  // limit decided, so it matches the unlimited outcome.
  if (size > 1) {
    size_t limit = size / 2;
    wordtally::BodyDecodeResult cut = Body(in, piece, limit);
    wordtally::BodyDecodeResult cut_bytewise = Body(in, 1, limit);
    Check(cut.outcome == cut_bytewise.outcome && cut.text == cut_bytewise.text,
          "limited body: pieces differ");
    Check(cut.outcome != O::kOK, "limited body accepted");
    if (cut.outcome != O::kTooLarge) Check(cut.outcome == whole.outcome, "limited body decided otherwise");
  }
  return 0;
}
