// TBookWordIndex gives, for each word of a book's pages, the records (by id) whose text holds
// it, so that a search checks only the pages that can match. It splits texts and searches with
// the engine's own word rules of the book table (its word and space characters, words cut at
// the engine's word length, capitals of language 0) and names candidates only: a search still
// checks every candidate with the record-by-record matcher, so a page the index names wrongly
// costs time, never a different answer. Built once while a book loads, then read-only: any
// number of threads may search it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/expr/TextIndexSettings.h"

namespace dorv {

class TBookWordIndex {
 public:
  TBookWordIndex();

  // Adds the words of one record's text; records come in ascending id order.
  void AddPage(int32_t id, std::string_view text);
  // Ends the building: no page is added afterwards.
  void Finish();

  // The ids, ascending, of the records that can hold every word of `search` that restricts the
  // answer (a word that is no stop word, or a prefix word ending in `*`). False when no word
  // restricts it (no word, stop words only, or words the index does not decide): every record
  // is then a candidate and the caller searches the whole table.
  bool Candidates(std::string_view search, std::vector<int32_t>& ids) const;

  // The table's word rules the index follows (the book's, equal to the engine's defaults).
  const TextIndexSettings& Settings() const { return settings_; }
  std::size_t Words() const { return words_.size(); }

 private:
  struct TEntry {
    std::string Word;            // in capitals
    std::vector<int32_t> Ids;    // ascending
  };
  // The records of the words from `first` on for which `more(word)` holds (a prefix's words).
  template <typename More>
  void Collect(std::vector<TEntry>::const_iterator first, More&& more,
               std::vector<int32_t>& ids) const;

  TextIndexSettings settings_;
  std::vector<TEntry> words_;  // by word, after Finish
  std::unordered_map<std::string, std::vector<int32_t>> building_;  // until Finish
};

}  // namespace dorv
