// The list of batch items built from --batch, --drop-first and --append.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wordtally {

// Splits at every '|'; nothing is trimmed and empty items stay, so the result
// always holds at least one item ("" gives one empty item).
std::vector<std::string> splitBatch(std::string_view batch);

// A copy of input without its first item when dropFirst, then with appended
// added at the end when appendRequested (even when empty). May be empty.
std::vector<std::string> prepareBatch(const std::vector<std::string>& input, const std::string& appended,
                                      bool appendRequested, bool dropFirst);

}  // namespace wordtally
