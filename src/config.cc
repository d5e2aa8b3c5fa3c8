/*
 * Rejects a word limit below 1 and keeps the first loaded settings for later callers.
 */
#include "config.h"

#include "errors.h"
#include "runtime/base/format.h"

namespace wordtally {

rt::Error validateConfig(const Config& config) {
  if (config.MaxWords > 0) return rt::Error();
  return rt::Errorf("max-words must be positive: %w", ErrInvalidInput());
}

std::pair<Config, rt::Error> taskSettings::Load(
    const std::function<std::pair<Config, rt::Error>()>& initialize) {
  // Later calls ignore their initializer; call_once also makes both members visible to them.
  std::call_once(once, [&] { std::tie(config, err) = initialize(); });
  return {config, err};
}

}  // namespace wordtally
