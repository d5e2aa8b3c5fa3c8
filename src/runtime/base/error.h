// Error values: a message plus an optional chain of wrapped causes.
//
// An Error is either "no error" (the default-constructed value, false in a
// boolean context) or a shared, immutable node holding a message and the
// causes it wraps. Copying is one reference-count increment; nothing is ever
// mutated after construction, so Errors may be shared freely between threads.
//
// Identity: every Error made by New() is a distinct node. Sentinels are
// single constants made once with New(); Is(err, target) asks whether target's
// node occurs anywhere in err's chain (err itself, its causes, their causes).
// Messages are never compared.
//
// Error is [[nodiscard]]: a call that gives one must handle it, or drop it
// visibly with IgnoreError() where a failure needs no action.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

class [[nodiscard]] Error {
 public:
  // The "no error" value.
  Error() = default;

  // A fresh error with the given message and no causes. Each call makes a new
  // identity, so a sentinel is made with New() exactly once.
  static Error New(std::string message);

  // An error with the given message that wraps the given causes (those that
  // are "no error" are dropped). Errorf() and Join() build on this.
  static Error Wrap(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for "no error".
  const std::string& message() const;

  // The directly wrapped causes (empty for a plain error or "no error").
  const std::vector<Error>& causes() const;

  // Identity comparison: the same node (or both "no error").
  bool same(const Error& other) const { return node_ == other.node_; }

  // Drops the error on purpose: the caller has nothing to do on failure.
  void IgnoreError() const {}

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when target is err itself or occurs in err's chain of causes. A "no
// error" target is only matched by a "no error" err.
bool Is(const Error& err, const Error& target);

// For failures that only a programming error can cause (a malformed
// constant, such as a route pattern): on an error, writes "fatal: MESSAGE"
// to standard error and aborts the process.
void CheckOK(const Error& err);

// Joins errors: the result wraps each present error in order and its message
// is their messages separated by a line feed. Gives "no error" when none of
// the arguments is an error.
Error Join(std::vector<Error> errs);

}  // namespace rt
