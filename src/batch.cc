/*
 * Cuts the batch argument into items and edits a copy of the list before the tasks are built from
 * it.
 */
#include "batch.h"

namespace wordtally {

std::vector<std::string> splitBatch(std::string_view batch) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t bar = batch.find('|', start);
    // "a||b" gives "a", "" and "b"; after a trailing bar start equals the size, so substr adds a
    // last empty item.
    if (bar == std::string_view::npos) {
      items.emplace_back(batch.substr(start));
      return items;
    }
    items.emplace_back(batch.substr(start, bar - start));
    start = bar + 1;
  }
}

std::vector<std::string> prepareBatch(const std::vector<std::string>& input, const std::string& appended,
                                      bool appendRequested, bool dropFirst) {
  std::vector<std::string> out(input);
  if (dropFirst && !out.empty()) out.erase(out.begin());
  if (appendRequested) out.push_back(appended);
  return out;
}

}  // namespace wordtally
