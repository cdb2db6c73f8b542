#pragma once
// "Did you mean" for the shell: the known name nearest to a mistyped one, by edit distance
// (insertions, deletions, substitutions and swaps of neighbours, ignoring case). Stateless.

#include <string>
#include <vector>

namespace dorv::tools {

// The candidate nearest to `word`, or empty when none is near enough to be a likely typo (more
// than a third of the word's letters, and at least two, would have to change).
std::string NearestName(const std::string& word, const std::vector<std::string>& candidates);

// "; did you mean 'x'?" for the nearest candidate, or empty.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace dorv::tools
