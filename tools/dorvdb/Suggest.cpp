/*
 * Scores each candidate against the mistyped word and keeps the lowest score within a limit that
 * depends on the word's length. NearestName does the search on lower-case copies but returns the
 * candidate in its own spelling, and DidYouMean turns a hit into text to append to an error
 * message.
 */
#include "tools/dorvdb/Suggest.h"

#include <algorithm>
#include <cctype>

namespace dorv::tools {

namespace {

std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Optimal string alignment distance.
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`; row 0 and
  // column 0 are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost 1, not 2 substitutions: "exprot" is 1 away from "export".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestName(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string w = Lower(word);
  // Words of up to 8 letters may differ by 2, a word of 9 by 3.
  const size_t limit = std::max<size_t>(2, w.size() / 3);
  std::string best;
  // Starting one above the limit lets the strict `<` below accept a distance equal to it; on a tie
  // the earlier candidate stays.
  size_t bestDistance = limit + 1;
  for (const std::string& c : candidates) {
    const std::string l = Lower(c);
    // A prefix of a longer name ("exp" for "export") is as good as a small typo.
    const size_t d = (w.size() >= 3 && l.compare(0, w.size(), w) == 0) ? 1 : Distance(w, l);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  return best;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string nearest = NearestName(word, candidates);
  return nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?";
}

}  // namespace dorv::tools
