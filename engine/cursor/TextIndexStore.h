#pragma once
// TTextIndexStore is a cursor's copy of its table's full-text settings (stop words, space and
// include characters) with the loaded and changed flags, and the reader and writer of the
// settings' home: the chain of raw pages (type 4) of index 32 in the table's index file.
//
// A store belongs to one cursor (or one table operation) and is used by the thread that holds
// the table; it takes no locks of its own, so callers bracket writes with the table's write lock.
// The pages are the single source of truth: a store that did not change the settings never
// writes them.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/expr/TextIndexSettings.h"

namespace dorv {

class TIndexFile;

// Reads the settings from index 32's parameter chain, or the defaults when the chain does not
// exist. A damaged chain raises DORV_INDEXCORRUPT with the table name.
TextIndexSettings LoadTextIndexSettings(TIndexFile& file, uint16_t languageId, uint16_t sortId,
                                        const std::string& table);
// Writes the settings into the chain, reusing its pages and linking new ones as needed; the
// first page is created (and recorded in descriptor 32) when the chain does not exist yet.
void SaveTextIndexSettings(TIndexFile& file, const TextIndexSettings& settings, const std::string& table);

class TTextIndexStore {
 public:
  // `file` is the table's index file; it must outlive the store.
  TTextIndexStore(TIndexFile& file, uint16_t languageId, uint16_t sortId, std::string table);

  // Reads the pages unless already loaded.
  void Load();
  // Replaces the cached settings (a null stop-word list clears the stop words) and marks them
  // changed.
  void Set(const std::vector<std::string>* stopWords, const TCharSet& spaceChars, const TCharSet& includeChars);
  void Set(const TextIndexSettings& settings);
  // Writes the cache when it changed and clears the changed flag.
  void Save();

  const TLanguageStringList& GetStopWords() { Load(); return settings_.StopWords; }
  const TCharSet& GetSpaceChars() { Load(); return settings_.SpaceChars; }
  const TCharSet& GetIncludeChars() { Load(); return settings_.IncludeChars; }
  const TextIndexSettings& Settings() { Load(); return settings_; }
  bool Loaded() const { return loaded_; }
  bool Changed() const { return changed_; }

 private:
  TIndexFile& file_;
  std::string table_;
  TextIndexSettings settings_;
  bool loaded_ = false;
  bool changed_ = false;
};

}  // namespace dorv
