// The character classes of HTTP field syntax that the parsers and writers of
// runtime/http share: token characters, optional whitespace (spaces and
// horizontal tabs), and comma-separated lists of tokens. Every function is
// pure, works on ASCII bytes only (other bytes are never token characters
// nor whitespace), and is safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace rt::http::internal {

// Whether c is a token character: an ASCII letter or digit, or one of
// !#$%&'*+-.^_`|~ (every visible ASCII character except the delimiters
// "(),/:;<=>?@[\]{}).
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether s is a token: one or more token characters.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// s without the spaces and horizontal tabs at either end.
constexpr std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a and b are equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the comma-separated list (e.g. a Connection value "keep-alive,
// Close") holds token as one of its items, blanks around items ignored and
// letters compared without regard to case.
constexpr bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualFold(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace rt::http::internal
