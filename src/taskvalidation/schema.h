// The rules of a create request, in the order Validate applies them:
//   Text      after trimming separators (as stats::TrimSeparators) it is not
//             empty; otherwise kTextEmpty.
//   MaxWords  greater than 0; otherwise kMaxWordsNotPositive.
// The word count of Text is not compared with MaxWords here.
#pragma once

#include <string_view>

namespace taskvalidation {

inline constexpr std::string_view kTextEmpty = "text must not be empty";
inline constexpr std::string_view kMaxWordsNotPositive = "max words must be positive";

}  // namespace taskvalidation
