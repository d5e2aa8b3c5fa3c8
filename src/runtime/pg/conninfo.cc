#include "runtime/pg/conninfo.h"

#include <optional>

namespace rt::pg {

namespace {

constexpr char kMask = '*';

// White space as libpq's parser (isspace in the C locale) sees it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsSecretKey(std::string_view key) {
  return key == "password" || key == "sslpassword";
}

int HexDigit(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; nothing when an escape is malformed or decodes to NUL,
// as libpq refuses then.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void Mask(std::string& out, size_t begin, size_t end) {
  for (size_t i = begin; i < end; i++) out[i] = kMask;
}

// The length of the URI designator s starts with, or 0.
size_t URIPrefixLength(std::string_view s) {
  for (std::string_view prefix : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
    if (s.substr(0, prefix.size()) == prefix) return prefix.size();
  }
  return 0;
}

// key=value pairs separated by white space.
void MaskKeyValues(std::string_view s, std::string& out) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (IsSpace(s[i])) {
      i++;
      continue;
    }
    // The key runs to '=' or white space; white space may stand before '='.
    const size_t key_begin = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) i++;
    const std::string_view key = s.substr(key_begin, i - key_begin);
    while (i < n && IsSpace(s[i])) i++;
    if (i == n || s[i] != '=') return;  // no '=' after the key: libpq refuses the string
    i++;
    while (i < n && IsSpace(s[i])) i++;
    size_t value_begin = i;
    size_t value_end;
    if (i < n && s[i] == '\'') {
      value_begin = ++i;
      for (;;) {
        if (i == n) return;  // unterminated quoted string
        if (s[i] == '\\') {
          i++;
          if (i < n) i++;
          continue;
        }
        if (s[i] == '\'') break;
        i++;
      }
      value_end = i++;  // past the closing quote
    } else {
      while (i < n && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < n) i++;  // the escaped byte, white space included
        i++;
      }
      value_end = i;
    }
    if (IsSecretKey(key)) Mask(out, value_begin, value_end);
  }
}

bool EndsHost(char c) {
  return c == ':' || c == '/' || c == '?' || c == ',';
}

// postgresql://[user[:password]@][host][:port][,...][/dbname][?key=value&...]
void MaskURI(std::string_view s, size_t prefix, std::string& out) {
  const size_t n = s.size();
  auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };

  // User information: up to the first '@' that comes before any '/'.
  size_t p = prefix;
  while (p < n && s[p] != '@' && s[p] != '/') p++;
  if (at(p) == '@') {
    const size_t user_end = s.find_first_of(":@", prefix);
    if (s[user_end] == ':') Mask(out, user_end + 1, p);
    p++;
  } else {
    p = prefix;
  }

  // Hosts with optional ports, separated by commas.
  char end = '\0';
  for (;;) {
    if (at(p) == '[') {
      const size_t host_begin = ++p;
      while (p < n && s[p] != ']') p++;
      if (p == n || p == host_begin) return;  // unterminated or empty IPv6 address
      p++;
      if (p < n && !EndsHost(s[p])) return;  // unexpected byte after the address
    } else {
      while (p < n && !EndsHost(s[p])) p++;
    }
    end = at(p);
    if (end == ':') {
      p++;
      while (p < n && s[p] != '/' && s[p] != '?' && s[p] != ',') p++;
      end = at(p);
    }
    if (end != ',') break;
    p++;
  }
  if (end == '/') {  // the database name, up to the query
    p++;
    while (p < n && s[p] != '?') p++;
    end = at(p);
  }
  if (end == '\0') return;

  // Query parameters: key=value separated by '&'.
  p++;
  while (p < n) {
    const size_t key_begin = p;
    size_t eq = std::string_view::npos;
    while (p < n && s[p] != '&') {
      if (s[p] == '=') {
        if (eq != std::string_view::npos) return;  // a second '=' in one parameter
        eq = p;
      }
      p++;
    }
    if (eq == std::string_view::npos) return;  // a parameter without '='
    const std::optional<std::string> key = PercentDecode(s.substr(key_begin, eq - key_begin));
    if (!key) return;
    if (IsSecretKey(*key)) Mask(out, eq + 1, p);
    if (p < n) p++;  // past '&'
  }
}

}  // namespace

std::string MaskPassword(std::string_view conninfo) {
  std::string out(conninfo);
  if (const size_t prefix = URIPrefixLength(conninfo); prefix != 0) {
    MaskURI(conninfo, prefix, out);
  } else if (conninfo.find('=') != std::string_view::npos) {
    MaskKeyValues(conninfo, out);
  }
  return out;
}

}  // namespace rt::pg
