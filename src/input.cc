/*
 * Reads task text from a stream or file under a size limit and decodes JSON text input. A file is
 * opened, read to its end and closed, and a failure at any step becomes the result's error,
 * wrapped so that callers can tell invalid input from failed execution.
 */
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "errors.h"
#include "json_text.h"
#include "runtime/base/format.h"

namespace wordtally {

TextResult readBounded(rt::Reader& input) {
  // One byte above the maximum, so input of exactly maxInputBytes passes while a longer one is
  // detected without reading the rest.
  constexpr size_t kLimit = maxInputBytes + 1;
  std::string buf;
  buf.resize(kLimit);
  size_t got = 0;
  while (got < kLimit) {
    rt::IoResult r = input.Read(buf.data() + got, kLimit - got);
    if (r.err) return {"", r.err};
    if (r.n == 0) break;  // end of stream
    got += r.n;
  }
  if (got > static_cast<size_t>(maxInputBytes)) {
    return {"", rt::Errorf("input exceeds %d bytes: %w", maxInputBytes, ErrInvalidInput())};
  }
  buf.resize(got);
  return {std::move(buf), rt::Error()};
}

TextResult readAndClose(ReadCloser& input) {
  TextResult r = readBounded(input);
  rt::Error closeErr = input.Close();
  // A close failure fails even a complete read, but never hides an earlier read error.
  if (!r.err && closeErr) r.err = closeErr;
  return r;
}

namespace {

// A file opened read-only; errors name the path.
class File : public ReadCloser {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() override {
    if (fd_ >= 0) ::close(fd_);
  }
  rt::IoResult Read(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return {static_cast<size_t>(n), rt::Error()};
      if (errno != EINTR) return {0, rt::ErrnoError("read", path_, errno)};
    }
  }
  rt::Error Close() override {
    int fd = fd_;
    // Cleared before closing so that the destructor does not close the same descriptor number
    // again.
    fd_ = -1;
    // An interrupted close counts as done and is not retried, since the number may already belong
    // to another open file.
    if (::close(fd) != 0 && errno != EINTR) return rt::ErrnoError("close", path_, errno);
    return rt::Error();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

TextResult readInputFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {"", rt::ErrnoError("open", path, errno)};
  File file(fd, path);
  return readAndClose(file);
}

TextResult readTaskFile(const std::string& path) {
  TextResult r = readInputFile(path);
  if (!r.err) return r;
  // Oversized input already carries ErrInvalidInput; other failures gain ErrExecutionFailed, with
  // the cause still wrapped.
  if (rt::Is(r.err, ErrInvalidInput())) return {"", rt::Errorf("read input %q: %w", path, r.err)};
  return {"", rt::Errorf("read input %q: %w: %w", path, ErrExecutionFailed(), r.err)};
}

TextResult decodeJSONText(std::string_view text) {
  auto decoded = decodeTextDocument(text);
  if (decoded.err) {
    return {"", rt::Errorf("decode JSON input: %w: %w", ErrInvalidInput(), decoded.err)};
  }
  return {std::move(decoded.text), rt::Error()};
}

}  // namespace wordtally
