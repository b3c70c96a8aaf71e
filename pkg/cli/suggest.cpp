/*
 * Scores how alike two names are and picks the closest candidate. Jaro pairs equal bytes that lie
 * near each other and lowers the score for pairs out of order; JaroWinkler then rewards a shared
 * start, and BestCandidate keeps the top score. For port/prot, 4 matches and one transposition
 * give 0.9167, and the shared "p" lifts it to 0.925.
 */
#include "pkg/cli/suggest.h"

#include <algorithm>

namespace kv::cli {
namespace {

double Jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const long la = static_cast<long>(a.size());
  const long lb = static_cast<long>(b.size());
  const long window = std::max(0L, std::max(la, lb) / 2 - 1);

  std::vector<bool> matched_a(a.size(), false);
  std::vector<bool> matched_b(b.size(), false);
  long m = 0;
  for (long i = 0; i < la; ++i) {
    const long hi = std::min(lb - 1, i + window);
    for (long j = std::max(0L, i - window); j <= hi; ++j) {
      if (!matched_b[static_cast<size_t>(j)] && b[static_cast<size_t>(j)] == a[static_cast<size_t>(i)]) {
        matched_a[static_cast<size_t>(i)] = true;
        matched_b[static_cast<size_t>(j)] = true;
        ++m;
        break;
      }
    }
  }
  // Also guards the division by m below.
  if (m == 0) return 0.0;

  // Pair the matched bytes of a and b in order and count the pairs that differ.
  long differing = 0;
  size_t j = 0;
  // Both sides hold m marks, so the inner search for j stops before the end of b.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!matched_a[i]) continue;
    while (!matched_b[j]) ++j;
    if (a[i] != b[j]) ++differing;
    ++j;
  }
  const double md = static_cast<double>(m);
  // Two differing pairs make one transposition; integer division drops an odd one.
  const double t = static_cast<double>(differing / 2);
  return (md / static_cast<double>(la) + md / static_cast<double>(lb) + (md - t) / md) / 3.0;
}

}  // namespace

double JaroWinkler(std::string_view a, std::string_view b) {
  const double jaro = Jaro(a, b);
  if (jaro <= 0.7) return jaro;
  const size_t limit = std::min<size_t>({4, a.size(), b.size()});
  size_t prefix = 0;
  while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

std::optional<std::string> BestCandidate(const std::vector<std::string>& candidates, std::string_view typed) {
  std::optional<std::string> best;
  double best_score = 0.0;
  for (const std::string& candidate : candidates) {
    const double score = JaroWinkler(candidate, typed);
    // Starting from 0.0, the strict comparison both rejects zero scores and keeps the first of
    // equals.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace kv::cli
