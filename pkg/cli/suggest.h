// Misspelling suggestions: the Jaro-Winkler score of two names, compared byte by byte, and the
// choice of the best candidate. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::cli {

// The Jaro-Winkler score of candidate `a` against typed name `b`, in [0, 1]. The matching window
// is max(0, max(|a|, |b|) / 2 - 1); the Winkler bonus (0.1 per shared leading byte, at most 4)
// applies only above a Jaro value of 0.7.
double JaroWinkler(std::string_view a, std::string_view b);

// The first candidate with the highest score against `typed`, when that score is above zero;
// a later candidate wins only with a strictly higher score.
std::optional<std::string> BestCandidate(const std::vector<std::string>& candidates, std::string_view typed);

}  // namespace kv::cli
