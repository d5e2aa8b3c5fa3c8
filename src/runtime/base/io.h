// Byte streams: the small reader/writer interfaces the program's layers pass
// around instead of global streams, with file-descriptor and in-memory
// implementations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/base/error.h"

namespace rt {

struct IoResult {
  size_t n = 0;  // bytes transferred
  Error err;     // "no error" on success
};

// Read() fills at most len bytes. {0, no error} means the end of the stream;
// a failure gives its error (n may then be 0).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(char* buf, size_t len) = 0;
};

// Write() is one write request; it may transfer fewer bytes than asked.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(const char* data, size_t len) = 0;
};

// "short write": a write transferred fewer bytes than it was given.
const Error& ShortWrite();

// An error for a failed system call, in the form "OP PATH: strerror" (or
// "OP: strerror" when path is empty), e.g. "open /x: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

// Reads a file descriptor; retries on EINTR. Does not own the descriptor.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult Read(char* buf, size_t len) override;

 private:
  int fd_;
};

// Writes a file descriptor with one write(2) per call (retried only on
// EINTR). Does not own the descriptor.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(const char* data, size_t len) override;

 private:
  int fd_;
};

// Reads from a string it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Appends everything written to a string.
class StringWriter : public Writer {
 public:
  IoResult Write(const char* data, size_t len) override {
    out_.append(data, len);
    return {len, Error()};
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Writes all of s through w, ignoring failures (used for diagnostics).
void WriteString(Writer& w, std::string_view s);

}  // namespace rt
