#pragma once
// TTextWordIndex keeps the Sys Text keys (index 32) of one cursor's table: it caches the table's
// full-text settings (loaded from the index file's parameter pages on first use, written back when
// they were changed), splits field texts into distinct words and inserts, deletes or moves one key
// per word that is not a stop word. Inserts go through the index file's write-behind, which puts
// them into the tree as sorted batches (TIndexFile::DeferKeyChange); deletes too while the file
// defers them (a whole shell command), otherwise at once. The cursor owns it and calls it inside its write bracket, on
// the cursor's thread; it takes no locks of its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cursor/Keys.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/IndexFile.h"

namespace dorv {

class TDistinctWords;

class TTextWordIndex {
 public:
  TTextWordIndex(TIndexFile& file, const TKeyOrder& textOrder);
  ~TTextWordIndex();
  TTextWordIndex(const TTextWordIndex&) = delete;
  TTextWordIndex& operator=(const TTextWordIndex&) = delete;

  // Field numbers of index 32 in descriptor order (empty: nothing is indexed).
  const std::vector<int>& Fields() const { return fields_; }
  bool IsTextIndexedField(int fieldNumber) const;

  // --- settings cache ----------------------------------------------------------------------
  void LoadTextIndexSettings();
  // Copies the values into the cache (a null list clears the stop words) and marks it changed.
  void SetTextIndexSettings(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);
  // Writes a changed cache to the parameter pages; false when there was nothing to write.
  bool SaveTextIndexSettings();
  bool SettingsChanged() const { return store_.Changed(); }
  const TextIndexSettings& Settings();

  // --- keys of one field ---------------------------------------------------------------------
  void BuildWordKey(int fieldNumber, const std::string& word, int32_t identity, uint8_t* key) const;
  void InsertFieldWords(int fieldNumber, const char* text, size_t length, int32_t identity,
                        int32_t recordNumber);
  void RemoveFieldWords(int fieldNumber, const char* text, size_t length, int32_t identity);
  // Moves the keys of the words that differ; true when any key was deleted or inserted.
  bool ReplaceFieldWords(int fieldNumber, const char* newText, size_t newLength,
                         const char* oldText, size_t oldLength, int32_t newIdentity,
                         int32_t oldIdentity, int32_t recordNumber);

 private:
  TLanguageStringList Split(const char* text, size_t length);
  // Calls visit(word, length) for each distinct word of the text that is not a stop word, in
  // no particular order; the words the counted list keeps, in the spelling it keeps.
  template <typename Visit>
  void ForEachIndexedWord(const char* text, size_t length, Visit&& visit);

  // Inserts wait in the index file's write-behind; deletes too while the file defers them.
  void InsertWordKey(const uint8_t* key, int32_t recordNumber);
  void DeleteWordKey(const uint8_t* key);

  TIndexFile& file_;
  TKeyOrder order_;
  std::shared_ptr<const TKeyComparer> deferredOrder_;  // the same order, for the write-behind
  TActiveIndex index_;
  std::vector<int> fields_;
  TTextIndexStore store_;
  // Tables without a language: words told apart by hashing their capitals, stop words likewise.
  std::unique_ptr<TDistinctWords> distinct_;
  std::unique_ptr<TDistinctWords> stopWords_;  // built from the settings on first use
};

}  // namespace dorv
