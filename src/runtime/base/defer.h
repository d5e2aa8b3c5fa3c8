// Runs a callable on every way out of the enclosing scope:
//   rt::Defer closeDB{[&] { db->Close(); }};
// Deferred calls run in reverse order of declaration, like destructors.
#pragma once

#include <utility>

namespace rt {

template <typename F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

}  // namespace rt
