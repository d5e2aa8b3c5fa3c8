#include "json_text.h"

#include <optional>

#include "runtime/base/format.h"
#include "runtime/http/http.h"
#include "runtime/text/json_reader.h"

namespace wordtally {

namespace {

bool IsTextName(std::string_view name) {
  static constexpr std::string_view kText = "text";
  if (name.size() != kText.size()) return false;
  for (size_t i = 0; i < kText.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kText[i]) return false;
  }
  return true;
}

// Applies the events of the first top-level value to the input record and
// keeps the first reason to refuse it. Events after that value are ignored.
class TextMemberHandler final : public rt::text::JsonHandler {
 public:
  explicit TextMemberHandler(bool refuse_unknown) : refuse_unknown_(refuse_unknown) {}

  std::string& text() { return text_; }
  const rt::Error& refusal() const { return refusal_; }

  void BeginObject() override { Open("object", true); }
  void BeginArray() override { Open("array", false); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }

  void Key(std::string_view key) override {
    if (done_ || depth_ != 1) return;
    is_text_ = IsTextName(key);
    if (!is_text_ && refuse_unknown_ && !refusal_) refusal_ = rt::Errorf("json: unknown field %q", key);
  }

  void String(std::string_view s) override {
    if (Scalar("string")) text_.assign(s.data(), s.size());
  }
  void Number(std::string_view) override { Refuse(Scalar("number"), "number"); }
  void Bool(bool) override { Refuse(Scalar("bool"), "bool"); }
  void Null() override { Scalar(nullptr); }

 private:
  // A scalar value: refuses it at the top (unless null) and tells whether it
  // is the value of a "text" member.
  bool Scalar(const char* kind) {
    if (done_) return false;
    if (depth_ == 0) {
      done_ = true;
      if (kind != nullptr) RefuseTop(kind);
      return false;
    }
    bool for_text = depth_ == 1 && is_text_;
    is_text_ = false;
    return for_text;
  }

  void Open(const char* kind, bool object) {
    if (done_) return;
    if (depth_ == 0 && !object) RefuseTop(kind);
    if (depth_ == 1) Refuse(is_text_, kind);
    is_text_ = false;
    ++depth_;
  }

  void Close() {
    if (done_) return;
    if (--depth_ == 0) done_ = true;
  }

  void Refuse(bool for_text, const char* kind) {
    if (for_text && !refusal_)
      refusal_ = rt::Errorf("json: cannot unmarshal %s into field \"text\" of type string", kind);
  }
  void RefuseTop(const char* kind) {
    if (!refusal_) refusal_ = rt::Errorf("json: cannot unmarshal %s into an object with a text field", kind);
  }

  const bool refuse_unknown_;
  std::string text_;
  rt::Error refusal_;
  size_t depth_ = 0;      // open containers of the first value
  bool is_text_ = false;  // the next value at depth 1 belongs to a "text" member
  bool done_ = false;     // the first value has ended
};

// The outcome once it is known from what the reader has seen so far.
std::optional<BodyDecodeResult> Decided(const rt::text::JsonReader& reader,
                                        const TextMemberHandler& handler) {
  using O = BodyDecodeOutcome;
  if (reader.values() > 0 && handler.refusal())
    return BodyDecodeResult{O::kInvalidJSON, "", handler.refusal()};
  if (reader.error())
    return BodyDecodeResult{reader.values() > 0 ? O::kTrailing : O::kInvalidJSON, "", reader.error()};
  if (reader.values() > 1) {
    return BodyDecodeResult{
        O::kTrailing, "", rt::Errorf("json: a second value follows at offset %d", reader.trailing_offset())};
  }
  return std::nullopt;
}

}  // namespace

TextDecodeResult decodeTextDocument(std::string_view input) {
  TextMemberHandler handler(/*refuse_unknown=*/false);
  rt::text::JsonReader reader(handler);
  rt::Error err = reader.Feed(input);
  if (!err) err = reader.Finish();
  if (!err) err = handler.refusal();
  if (err) return {"", err};
  return {std::move(handler.text()), rt::Error()};
}

BodyDecodeResult decodeTextBody(rt::Reader& body) {
  TextMemberHandler handler(/*refuse_unknown=*/true);
  rt::text::JsonReader reader(handler, {.multiple_values = true});
  char buf[8192];
  for (;;) {
    rt::IoResult r = body.Read(buf, sizeof buf);
    if (r.n > 0) {
      // The reader keeps its first error; Decided() reads it.
      reader.Feed(buf, r.n).IgnoreError();
      if (auto decided = Decided(reader, handler)) return std::move(*decided);
    }
    if (r.err) {
      if (rt::Is(r.err, rt::http::ErrBodyTooLarge())) return {BodyDecodeOutcome::kTooLarge, "", r.err};
      return {reader.values() > 0 ? BodyDecodeOutcome::kTrailing : BodyDecodeOutcome::kInvalidJSON, "",
              r.err};
    }
    if (r.n == 0) break;  // end of the body
  }
  reader.Finish().IgnoreError();  // as above
  if (auto decided = Decided(reader, handler)) return std::move(*decided);
  return {BodyDecodeOutcome::kOK, std::move(handler.text()), rt::Error()};
}

}  // namespace wordtally
