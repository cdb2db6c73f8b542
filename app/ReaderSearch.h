// Reader mode of the book search: words as readers mean them (split at every character that is
// not a letter or a digit, case and accents ignored through the engine's collation), ranked
// results, page titles and excerpts cut around the match. TReaderBook holds a book's pages and
// their word index; it is built once per loaded book (by the loader of the shared book, or by a
// session for its own copy), then only read, so one instance may serve any number of sessions'
// searches at once. The answer keeps the list format of the exact search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/BookText.h"
#include "app/BookWordIndex.h"

namespace dorv {

// How the book is searched: `exact` as the filter of the book table decides, or `reader`.
enum class TBookSearchMode { Exact, Reader };

// The answer to a reader search that holds no word to search for.
inline constexpr const char* kNoSearchWordsAnswer =
    "There is no word to search for. Type one or more words of the guide; short common words "
    "such as \"the\" or \"of\" and characters the guide cannot hold are not searched.";

inline constexpr std::size_t kReaderExcerpt = 250;  // characters of an excerpt at most, about

// The words of a Windows-1252 text by the reader's rules, stop words left out (they keep their
// places). Keys are the collation's base letters in small letters ("Bézier" gives "bezier").
void SplitReaderWords(std::string_view text, std::vector<TTextWord>& words);

// The title of a page: "<stem>, page N" for a PDF named <stem>-pNNNN.pdf, else the name itself.
std::string ReaderPageTitle(std::string_view pdfName);

class TReaderBook {
 public:
  TReaderBook();
  TReaderBook(const TReaderBook&) = delete;
  TReaderBook& operator=(const TReaderBook&) = delete;

  // Adds the next page (in the book table's order). REQUIRES: Finish() has not been called.
  void AddPage(std::string pdfName, std::string text);
  void Finish();

  // The answer to `search`: the result list ranked by relevance, "KO" when no page matches, or
  // kNoSearchWordsAnswer.
  std::string Search(std::string_view search) const;

  // The pages matching `search`, best first (ties in page order); empty also when the search
  // has no word (then `hasWords` is false).
  std::vector<uint32_t> RankedPages(std::string_view search, bool& hasWords) const;

  const TBookWordIndex& Index() const { return index_; }

 private:
  TBookWordIndex index_;
  std::vector<TBookMatch> pages_;
};

}  // namespace dorv
