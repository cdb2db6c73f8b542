/*
 * Turns field texts into index keys, one per distinct word that is not a stop word, and passes
 * them to the index file as deferred changes or direct deletes. Tables with a language split
 * through a word list; those with language id 0 go through TDistinctWords, a reusable hash table.
 * Both paths read the settings through store_, which loads them on first use. The stop-word hash
 * table is built once from those settings, so a change of settings must drop it. ReplaceFieldWords
 * uses word lists in both modes, as it has to match two texts against each other.
 */
#include "engine/cursor/TextWords.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

// The distinct words of texts in a table without a language, as the counted word list tells
// them apart (ignoring case: two words are one when their capitals agree up to a NUL), each in
// the spelling met first. A hash table over the capitals instead of the sorted list's search and
// insert per word; the buffers are kept from text to text.
class TDistinctWords {
 public:
  // The vectors keep their capacity and table_ its size, so the next text seldom allocates. The
  // slots must be zeroed, since old numbers would point into the emptied words_.
  void Clear() {
    words_.clear();
    bytes_.clear();
    std::fill(table_.begin(), table_.end(), 0u);
  }
  // Adds the word unless one with the same capitals is there.
  void Add(std::string_view word) {
    char capitals[kMaxWordLength];
    // Longer input is cut to the first kMaxWordLength bytes, which is what the stack buffer holds.
    const size_t n = std::min(word.size(), kMaxWordLength);
    std::memcpy(capitals, word.data(), n);
    ToUpperByLanguage(0, 0, capitals, n);
    // Words are told apart up to the first NUL, yet the whole spelling of n bytes is stored.
    const size_t c = strnlen(capitals, n);
    const uint32_t hash = Hash(capitals, c);
    if (Lookup(capitals, c, hash)) return;
    // Recorded before the bytes are appended, because bytes_.size() is at this point the offset
    // where the capitals will start.
    words_.push_back({hash, uint32_t(bytes_.size()), uint16_t(c), uint16_t(n)});
    bytes_.insert(bytes_.end(), capitals, capitals + c);
    bytes_.insert(bytes_.end(), word.data(), word.data() + n);
    // The new word is already in words_, so Rehash places it with the others and Place must not
    // run as well. The first word makes a table of 64 slots; the 33rd (66 > 64) doubles it to 128.
    if (words_.size() * 2 > table_.size()) Rehash(std::max<size_t>(64, table_.size() * 2));
    else Place(words_.size() - 1);
  }
  // Whether a word with these capitals (up to a NUL) is there.
  bool HasCapitals(std::string_view word) const {
    char capitals[kMaxWordLength];
    const size_t n = std::min(word.size(), kMaxWordLength);
    std::memcpy(capitals, word.data(), n);
    ToUpperByLanguage(0, 0, capitals, n);
    const size_t c = strnlen(capitals, n);
    return Lookup(capitals, c, Hash(capitals, c));
  }
  size_t Count() const { return words_.size(); }
  // The view points into bytes_ and is valid until the next Add or Clear. For "Cat" stored first,
  // bytes_ holds "CATCat", at is 0 and capitals is 3, so the spelling starts at byte 3.
  std::string_view Spelling(size_t k) const {
    const TWord& w = words_[k];
    return {bytes_.data() + w.at + w.capitals, w.length};
  }
  std::string_view Capitals(size_t k) const {
    const TWord& w = words_[k];
    return {bytes_.data() + w.at, w.capitals};
  }

 private:
  struct TWord {
    uint32_t hash;
    uint32_t at;        // capitals, then the spelling, in bytes_
    uint16_t capitals;  // length of the capitals up to a NUL
    uint16_t length;    // length of the spelling
  };
  static uint32_t Hash(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    // FNV-1a with 32-bit wraparound; the cast to uint8_t keeps bytes above 127 from being
    // sign-extended.
    for (size_t k = 0; k < n; ++k) h = (h ^ uint8_t(p[k])) * 16777619u;
    return h;
  }
  // Linear probing from the hash's slot. The loop ends because at least half of the slots are
  // empty, and the mask works because the size is a power of two.
  bool Lookup(const char* capitals, size_t c, uint32_t hash) const {
    if (table_.empty()) return false;
    const size_t mask = table_.size() - 1;
    for (size_t slot = hash & mask; table_[slot]; slot = (slot + 1) & mask) {
      const TWord& w = words_[table_[slot] - 1];
      if (w.hash == hash && w.capitals == c && std::memcmp(bytes_.data() + w.at, capitals, c) == 0) return true;
    }
    return false;
  }
  // Does not look for duplicates: the caller has done the lookup, and the table must have a free
  // slot.
  void Place(size_t k) {
    const size_t mask = table_.size() - 1;
    size_t slot = words_[k].hash & mask;
    while (table_[slot]) slot = (slot + 1) & mask;
    table_[slot] = uint32_t(k + 1);
  }
  void Rehash(size_t size) {
    table_.assign(size, 0u);
    // The stored hashes are reused, so growing does not touch the words' bytes.
    for (size_t k = 0; k < words_.size(); ++k) Place(k);
  }

  std::vector<TWord> words_;
  std::vector<char> bytes_;
  std::vector<uint32_t> table_;  // word number + 1, 0 = empty; a power of two, at most half full
};

// Defined here, where TDistinctWords is complete; the header just declares it, and unique_ptr
// needs the full type to delete it.
TTextWordIndex::~TTextWordIndex() = default;

template <typename Visit>
void TTextWordIndex::ForEachIndexedWord(const char* text, size_t length, Visit&& visit) {
  const TextIndexSettings& settings = store_.Settings();
  if (order_.language.languageId != 0) {
    for (const auto& entry : Split(text, length))
      if (!settings.IsStopWord(entry.Text)) visit(entry.Text.data(), int(entry.Text.size()));
    return;
  }
  // Kept from text to text until SetTextIndexSettings resets it.
  if (!stopWords_) {
    stopWords_ = std::make_unique<TDistinctWords>();
    for (const auto& entry : settings.StopWords) {
      // Words are at most 61 characters: a longer stop word (without a NUL that ends it before)
      // never matches one.
      const std::string& w = entry.Text;
      // Add would cut such a stop word to kMaxWordLength bytes, and it would then suppress a word
      // that equals just its beginning.
      if (w.size() > kMaxWordLength && !std::memchr(w.data(), 0, kMaxWordLength)) continue;
      stopWords_->Add(w);
    }
  }
  if (!distinct_) distinct_ = std::make_unique<TDistinctWords>();
  TDistinctWords& words = *distinct_;
  words.Clear();
  ForEachWordUntil(text, length, false, settings.IncludeChars, settings.SpaceChars,
                   [&](std::string_view word, size_t) {
                     words.Add(word);
                     return true;
                   });
  // Words are visited after the whole text is split. The pointers passed to visit lead into
  // distinct_, so visit must not start another ForEachIndexedWord, which would clear it.
  for (size_t k = 0; k < words.Count(); ++k) {
    if (stopWords_->HasCapitals(words.Capitals(k))) continue;
    const std::string_view spelling = words.Spelling(k);
    visit(spelling.data(), int(spelling.size()));
  }
}

// The indexed fields are read from descriptor 32 once, here; a later change of the descriptor does
// not reach fields_.
TTextWordIndex::TTextWordIndex(TIndexFile& file, const TKeyOrder& textOrder)
    : file_(file),
      order_(textOrder),
      deferredOrder_(std::make_shared<TKeyOrder>(textOrder)),
      index_(file),
      store_(file, textOrder.language.languageId, textOrder.language.sortId, file.TableName()) {
  index_.Select(order_);
  const uint8_t* d = file_.Descriptor(kTextIndex);
  // The stored count is capped at kMaxKeyFields, so a larger byte cannot lead the loop past the
  // field list. Each number takes two bytes: a count of 3 reads offsets 0, 2 and 4.
  const int count = std::min<int>(d[index_desc::kKeyFieldCount], table_limits::kMaxKeyFields);
  for (int k = 0; k < count; ++k) fields_.push_back(le::I16(d + index_desc::kKeyFields + 2 * k));
}

bool TTextWordIndex::IsTextIndexedField(int fieldNumber) const {
  for (int f : fields_)
    if (f == fieldNumber) return true;
  return false;
}

void TTextWordIndex::LoadTextIndexSettings() { store_.Load(); }

const TextIndexSettings& TTextWordIndex::Settings() { return store_.Settings(); }

void TTextWordIndex::SetTextIndexSettings(const TLanguageStringList* stopWords, const TCharSet& spaceChars,
                                          const TCharSet& includeChars) {
  std::vector<std::string> words;
  if (stopWords)
    for (const auto& entry : *stopWords) words.push_back(entry.Text);
  // A null list and an empty one take different routes here: null is passed on as null, an empty
  // list as an empty vector.
  store_.Set(stopWords ? &words : nullptr, spaceChars, includeChars);
  // Without this, tables without a language would go on filtering by the previous stop words.
  stopWords_.reset();
}

bool TTextWordIndex::SaveTextIndexSettings() {
  if (!store_.Changed()) return false;
  store_.Save();
  return true;
}

// Stop words are still in the result; both callers filter them out.
TLanguageStringList TTextWordIndex::Split(const char* text, size_t length) {
  const TextIndexSettings& settings = store_.Settings();
  TLanguageStringList words = MakeWordList(order_.language.languageId, order_.language.sortId);
  SplitWords(text, length, words, false, true, settings.IncludeChars, settings.SpaceChars);
  return words;
}

// The key buffer must have room for kTextKeyLength bytes.
void TTextWordIndex::BuildWordKey(int fieldNumber, const std::string& word, int32_t identity,
                                  uint8_t* key) const {
  order_.BuildTextKey(fieldNumber, word.data(), int(word.size()), identity, key);
}

void TTextWordIndex::InsertWordKey(const uint8_t* key, int32_t recordNumber) {
  file_.DeferKeyChange(kTextIndex, deferredOrder_, key, recordNumber, true);
}

void TTextWordIndex::DeleteWordKey(const uint8_t* key) {
  // A deferred delete goes the same way as an insert, with record number 0 and the insert flag
  // false.
  if (file_.DeletesDeferred())
    file_.DeferKeyChange(kTextIndex, deferredOrder_, key, 0, false);
  else
    index_.DeleteKey(key);  // the waiting inserts go in first (TIndexFile::RootPage)
}

// The identity becomes part of the key, while recordNumber travels beside it as the key's value.
// An empty text yields no words and so no keys.
void TTextWordIndex::InsertFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity, int32_t recordNumber) {
  uint8_t key[kTextKeyLength];
  ForEachIndexedWord(text, length, [&](const char* word, int n) {
    order_.BuildTextKey(fieldNumber, word, n, identity, key);
    InsertWordKey(key, recordNumber);
  });
}

// Keys are rebuilt from the text, not searched by record, so the caller must pass the old text and
// identity that were used for the insert, under the same settings.
void TTextWordIndex::RemoveFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity) {
  uint8_t key[kTextKeyLength];
  ForEachIndexedWord(text, length, [&](const char* word, int n) {
    order_.BuildTextKey(fieldNumber, word, n, identity, key);
    DeleteWordKey(key);
  });
}

// With equal identities, "red green" replaced by "red blue" deletes the key of "green" and inserts
// that of "blue". With different identities the keys of "red" differ too, so it is deleted and
// inserted again.
bool TTextWordIndex::ReplaceFieldWords(int fieldNumber, const char* newText, size_t newLength,
                                       const char* oldText, size_t oldLength, int32_t newIdentity,
                                       int32_t oldIdentity, int32_t recordNumber) {
  TLanguageStringList added = Split(newText, newLength);
  TLanguageStringList removed = Split(oldText, oldLength);
  if (newIdentity == oldIdentity) {
    // Words in both texts keep their keys.
    for (int k = added.Count() - 1; k >= 0; --k) {
      int at = 0;
      if (removed.Find(added[k], at)) {
        removed.Delete(at);
        added.Delete(k);
      }
    }
  }
  bool changed = false;
  uint8_t key[kTextKeyLength];
  for (const auto& entry : removed) {
    // Stop words have no key under the current settings. Texts that differ in nothing but stop
    // words therefore leave changed false.
    if (store_.Settings().IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, oldIdentity, key);
    DeleteWordKey(key);
    changed = true;
  }
  for (const auto& entry : added) {
    if (store_.Settings().IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, newIdentity, key);
    InsertWordKey(key, recordNumber);
    changed = true;
  }
  return changed;
}

}  // namespace dorv
