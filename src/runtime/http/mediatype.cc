#include "runtime/http/mediatype.h"

#include <cctype>

#include "runtime/http/token.h"

namespace rt::http {

namespace {

using internal::TrimOWS;

// A character of a media-type token. MIME tokens admit '{' and '}', which
// HTTP tokens leave out; media types keep accepting them.
bool IsTokenChar(char c) {
  return internal::IsTokenChar(c) || c == '{' || c == '}';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Consumes a token from the front of s.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Consumes a token or quoted string; false when neither is there.
bool ConsumeValue(std::string_view& s, std::string* out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return false;
    *out = std::string(tok);
    return true;
  }
  std::string value;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *out = std::move(value);
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value += c;
  }
  return false;  // unterminated
}

}  // namespace

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = TrimOWS(v.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

  std::string_view b = base;
  std::string_view major = ConsumeToken(b);
  bool ok = !major.empty();
  if (ok && !b.empty()) {
    ok = b.front() == '/';
    if (ok) {
      b.remove_prefix(1);
      ok = !ConsumeToken(b).empty() && b.empty();
    }
  } else if (ok) {
    ok = b.empty();  // a bare token ("json") is accepted, as a type without subtype
  }
  if (!ok) {
    mt.err = Error::New("mime: expected token after slash");
    if (major.empty()) mt.err = Error::New("mime: no media type");
    return mt;
  }
  mt.type = Lower(base);

  while (!rest.empty()) {
    rest = TrimOWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') {
      mt.err = Error::New("mime: invalid media parameter");
      break;
    }
    rest.remove_prefix(1);
    rest = TrimOWS(rest);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    std::string_view name = ConsumeToken(rest);
    rest = TrimOWS(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      mt.err = Error::New("mime: invalid media parameter");
      break;
    }
    rest.remove_prefix(1);
    rest = TrimOWS(rest);
    std::string value;
    if (!ConsumeValue(rest, &value)) {
      mt.err = Error::New("mime: invalid media parameter");
      break;
    }
    std::string key = Lower(name);
    if (mt.params.count(key)) {
      mt.err = Error::New("mime: duplicate parameter name");
      break;
    }
    mt.params.emplace(std::move(key), std::move(value));
  }
  if (mt.err) {
    mt.type.clear();
    mt.params.clear();
  }
  return mt;
}

}  // namespace rt::http
