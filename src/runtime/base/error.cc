/*
 * Builds and searches immutable error nodes held by shared pointer. New and Wrap create the nodes,
 * Join composes a message and leaves the node to Wrap, and Is walks the causes by node identity. A
 * null node stands for "no error" throughout.
 */
#include "runtime/base/error.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace rt {

namespace {
// The accessors return references, so a null node needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}}));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  kept.reserve(causes.size());
  for (auto& c : causes) {
    if (c) kept.push_back(std::move(c));
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(kept)}));
}

const std::string& Error::message() const {
  return node_ ? node_->message : kEmpty;
}

const std::vector<Error>& Error::causes() const {
  return node_ ? node_->causes : kNoCauses;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  // Iterative walk: chains built from user input must not exhaust the stack.
  std::vector<const Error*> pending{&err};
  // Visiting order doesn't affect the answer. The pointers stay valid because err keeps its whole
  // tree alive.
  while (!pending.empty()) {
    const Error* e = pending.back();
    pending.pop_back();
    if (e->same(target)) return true;
    for (const Error& c : e->causes()) pending.push_back(&c);
  }
  return false;
}

void CheckOK(const Error& err) {
  if (!err) return;
  std::string line = "fatal: " + err.message() + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A short write resumes at done; a failed one ends the loop so that abort is still reached.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::abort();
}

Error Join(std::vector<Error> errs) {
  std::string message;
  bool any = false;
  for (const Error& e : errs) {
    if (!e) continue;
    // Testing message.empty() instead would lose the separator after an error whose message is
    // empty.
    if (any) message += '\n';
    message += e.message();
    any = true;
  }
  if (!any) return Error();
  return Error::Wrap(std::move(message), std::move(errs));
}

}  // namespace rt
