// Cleaning of texts that come from the relay before they reach the operator's console.
#pragma once

#include <string>
#include <string_view>

namespace proto {

// Keeps only printable characters (letters, marks, numbers, punctuation, symbols and the
// ASCII blank), at most `maxChars` of them; stray bytes count as U+FFFD, which is kept.
std::string CleanText(std::string_view text, size_t maxChars);

}  // namespace proto
