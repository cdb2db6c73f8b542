// TBookWordIndex is a word index of a book's pages: for every word, the pages that hold it and
// the places (word positions) where it stands in each. What a word is comes from the tokenizer
// it is built with, so one index type serves any word rule (the reader's words, or the book's own
// rules with their capitals). It is built once, page after page, then finished and only read: a
// finished index may be read from any number of threads at once. Pages are numbered from 0 in the
// order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv {

// One word of a text as a tokenizer gives it: the key words are compared by, its place among
// the text's words (skipped words such as stop words take a place too, so neighbours stay
// neighbours), and the bytes [Start, End) of the text it stands at.
struct TTextWord {
  std::string Key;
  uint32_t Position = 0;
  uint32_t Start = 0;
  uint32_t End = 0;
};

// Splits a text into its words, in text order, replacing the contents of `words`.
using TWordTokenizer = std::function<void(std::string_view text, std::vector<TTextWord>& words)>;

class TBookWordIndex {
 public:
  // The pages of one word and its places in each, in page order: Places[PlaceStart[i] ..
  // PlaceStart[i + 1]) are the places on page Pages[i] (the last run ends at Places.size()).
  struct TWordPages {
    std::string Key;
    std::vector<uint32_t> Pages;
    std::vector<uint32_t> PlaceStart;
    std::vector<uint32_t> Places;

    std::size_t PlaceCount(std::size_t i) const {
      return (i + 1 < PlaceStart.size() ? PlaceStart[i + 1] : Places.size()) - PlaceStart[i];
    }
    const uint32_t* PlacesOf(std::size_t i) const { return Places.data() + PlaceStart[i]; }
  };

  explicit TBookWordIndex(TWordTokenizer tokenizer);
  TBookWordIndex(const TBookWordIndex&) = delete;
  TBookWordIndex& operator=(const TBookWordIndex&) = delete;

  // Adds the words of the next page. REQUIRES: Finish() has not been called.
  void AddPage(std::string_view text);
  // Ends the building: the words are sorted by key for look-up and prefix walks.
  void Finish();

  // The word whose key is `key`, or null. REQUIRES: Finish().
  const TWordPages* Find(std::string_view key) const;
  // The words whose keys begin with `prefix`, in key order. REQUIRES: Finish().
  std::vector<const TWordPages*> FindPrefix(std::string_view prefix) const;

  std::size_t PageCount() const { return pageWords_.size(); }
  std::size_t WordCount() const { return words_.size(); }
  // The number of words the tokenizer gave for page `page` (its length for ranking).
  uint32_t PageWords(std::size_t page) const { return pageWords_[page]; }
  double AveragePageWords() const;
  const TWordTokenizer& Tokenizer() const { return tokenizer_; }

 private:
  TWordTokenizer tokenizer_;
  std::vector<TWordPages> words_;                       // in key order once finished
  std::unordered_map<std::string, uint32_t> building_;  // key -> words_ slot, while building
  std::vector<uint32_t> pageWords_;
  uint64_t totalWords_ = 0;
  bool finished_ = false;
  std::vector<TTextWord> scratch_;
};

}  // namespace dorv
