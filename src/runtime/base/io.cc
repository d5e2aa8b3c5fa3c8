/*
 * Moves bytes to and from file descriptors or memory, and turns errno values into Error text. One
 * Read or Write is a single transfer that may be partial. WriteString builds on that by calling
 * Write again with whatever is left.
 */
#include "runtime/base/io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace rt {

const Error& ShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // This form of strerror_r returns the text, which need not lie in buf, so the returned pointer
  // is what gets used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  std::string t(text);
  if (!t.empty()) t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
  msg += t;
  return Error::New(std::move(msg));
}

IoResult FdReader::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    return {0, ErrnoError("read", "", errno)};
  }
}

IoResult FdWriter::Write(const char* data, size_t len) {
  for (;;) {
    ssize_t n = ::write(fd_, data, len);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    return {0, ErrnoError("write", "", errno)};
  }
}

IoResult StringReader::Read(char* buf, size_t len) {
  size_t n = std::min(len, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf);
  pos_ += n;
  return {n, Error()};
}

void WriteString(Writer& w, std::string_view s) {
  while (!s.empty()) {
    IoResult r = w.Write(s.data(), s.size());
    // Zero bytes without an error also ends the loop, which could otherwise spin forever.
    if (r.err || r.n == 0) return;
    s.remove_prefix(r.n);
  }
}

}  // namespace rt
