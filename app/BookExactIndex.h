// TBookExactIndex gives the exact search its candidate pages: a book word index
// (TBookWordIndex) built with the engine's own word rules of the book table (its word and space
// characters, words cut at the engine's word length, capitals of language 0), with each page's
// record id. It names candidates only: a search still checks every candidate with the
// record-by-record matcher, so a page named wrongly costs time, never a different answer. Built
// once while a book loads, then read-only: any number of threads may search it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/BookWordIndex.h"
#include "engine/expr/TextIndexSettings.h"

namespace dorv {

class TBookExactIndex {
 public:
  TBookExactIndex();

  // Adds the words of one record's text; records come in ascending id order.
  void AddPage(int32_t id, std::string_view text);
  // Ends the building: no page is added afterwards.
  void Finish();

  // The ids, ascending, of the records that can hold every word of `search` that restricts the
  // answer (a word that is no stop word, or a prefix word ending in `*`). False when no word
  // restricts it (no word, stop words only, or words the index leaves to the matcher): every
  // record is then a candidate and the caller searches the whole table.
  bool Candidates(std::string_view search, std::vector<int32_t>& ids) const;

  // The table's word rules the index follows (the book's, equal to the engine's defaults).
  const TextIndexSettings& Settings() const { return *settings_; }
  std::size_t Words() const { return words_.WordCount(); }

 private:
  std::shared_ptr<const TextIndexSettings> settings_;  // shared with the tokenizer
  TBookWordIndex words_;
  std::vector<int32_t> ids_;  // record id of each page of words_
};

}  // namespace dorv
