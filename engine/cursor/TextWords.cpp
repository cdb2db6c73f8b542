#include "engine/cursor/TextWords.h"

#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

TTextWordIndex::TTextWordIndex(TIndexFile& file, const TKeyOrder& textOrder)
    : file_(file),
      order_(textOrder),
      deferredOrder_(std::make_shared<TKeyOrder>(textOrder)),
      index_(file),
      store_(file, textOrder.language.languageId, textOrder.language.sortId, file.TableName()) {
  index_.Select(order_);
  const uint8_t* d = file_.Descriptor(kTextIndex);
  const int count = std::min<int>(d[index_desc::kKeyFieldCount], kMaxKeyFields);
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
  store_.Set(stopWords ? &words : nullptr, spaceChars, includeChars);
}

bool TTextWordIndex::SaveTextIndexSettings() {
  if (!store_.Changed()) return false;
  store_.Save();
  return true;
}

TLanguageStringList TTextWordIndex::Split(const char* text, size_t length) {
  const TextIndexSettings& settings = store_.Settings();
  TLanguageStringList words = MakeWordList(order_.language.languageId, order_.language.sortId);
  SplitWords(text, length, words, false, true, settings.IncludeChars, settings.SpaceChars);
  return words;
}

void TTextWordIndex::BuildWordKey(int fieldNumber, const std::string& word, int32_t identity,
                                  uint8_t* key) const {
  order_.BuildTextKey(fieldNumber, word.data(), int(word.size()), identity, key);
}

void TTextWordIndex::InsertWordKey(const uint8_t* key, int32_t recordNumber) {
  file_.DeferKeyChange(kTextIndex, deferredOrder_, key, recordNumber, true);
}

void TTextWordIndex::DeleteWordKey(const uint8_t* key) {
  if (file_.DeletesDeferred())
    file_.DeferKeyChange(kTextIndex, deferredOrder_, key, 0, false);
  else
    index_.DeleteKey(key);  // the waiting inserts go in first (TIndexFile::RootPage)
}

void TTextWordIndex::InsertFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity, int32_t recordNumber) {
  const TLanguageStringList words = Split(text, length);
  uint8_t key[kTextKeyLength];
  for (const auto& entry : words) {
    if (store_.Settings().IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, identity, key);
    InsertWordKey(key, recordNumber);
  }
}

void TTextWordIndex::RemoveFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity) {
  const TLanguageStringList words = Split(text, length);
  uint8_t key[kTextKeyLength];
  for (const auto& entry : words) {
    if (store_.Settings().IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, identity, key);
    DeleteWordKey(key);
  }
}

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
