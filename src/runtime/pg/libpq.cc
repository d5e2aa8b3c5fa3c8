/*
 * Loads libpq's function table through a static initializer and reduces message text to a form fit
 * for display. Lib() gives back the same Library object whether loading worked or failed, so a
 * failure is remembered rather than retried. The three text functions use none of that state: each
 * takes a message and returns a rewritten one.
 */
#include "runtime/pg/libpq.h"

#include <dlfcn.h>

#include "runtime/base/format.h"

namespace rt::pg::internal {

const Library& Lib() {
  // Loaded once and never unloaded: connections may live until exit.
  static const Library* lib = [] {
    auto* l = new Library();
    void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      l->err = Error::New(Sprintf("load PostgreSQL client library: %s", why ? why : "libpq.so.5 not found"));
      return l;
    }
// Stops at the first symbol that is missing, so when err is set the api table may be only partly
// filled.
#define RT_PG_LOAD(name)                                                            \
  l->api.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));               \
  if (l->api.name == nullptr) {                                                     \
    l->err = Error::New("load PostgreSQL client library: libpq.so.5 lacks " #name); \
    return l;                                                                       \
  }
    RT_PG_FUNCTIONS(RT_PG_LOAD)
#undef RT_PG_LOAD
    return l;
  }();
  return *lib;
}

std::string OneLine(std::string_view msg) {
  std::string out;
  size_t pos = 0;
  // The bound is inclusive, so text ending in a newline gives one last empty line, which is
  // skipped; end + 1 then passes the size and ends the loop.
  while (pos <= msg.size()) {
    size_t end = msg.find('\n', pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view line = msg.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '\t') continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

std::string ElideQuoted(std::string_view msg) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = msg.find('"', pos);
    size_t close = open == std::string_view::npos ? open : msg.find('"', open + 1);
    if (close == std::string_view::npos) {
      out += msg.substr(pos);
      return out;
    }
    out += msg.substr(pos, open + 1 - pos);
    // The quotes stay: "ab" becomes "...", while a single quoted character such as "=" is kept.
    out += close - open - 1 > 1 ? "..." : msg.substr(open + 1, close - open - 1);
    out += '"';
    pos = close + 1;
  }
}

namespace {

// See Redact.
constexpr size_t kMinRedactedPassword = 4;

}  // namespace

std::string Redact(std::string msg, const std::string& password) {
  if (password.size() < kMinRedactedPassword) return msg;
  // Resumes after the ten characters of the marker, so a password such as "redacted" is not found
  // again inside it.
  for (size_t at = msg.find(password); at != std::string::npos; at = msg.find(password, at + 10)) {
    msg.replace(at, password.size(), "[redacted]");
  }
  return msg;
}

}  // namespace rt::pg::internal
