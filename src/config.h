// The validated settings of one count-mode run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/base/error.h"

namespace wordtally {

struct Config {
  int64_t MaxWords = 0;  // the word limit per task
};

// No error when MaxWords is positive; otherwise
// "max-words must be positive: invalid input" (wraps ErrInvalidInput()).
rt::Error validateConfig(const Config& config);

// Computes a Config once: the first Load runs its initializer and keeps the
// result; every Load gives that result. Concurrent first calls wait for the
// one that runs the initializer.
class taskSettings {
 public:
  std::pair<Config, rt::Error> Load(const std::function<std::pair<Config, rt::Error>()>& initialize);

 private:
  std::once_flag once;
  Config config;
  rt::Error err;
};

}  // namespace wordtally
