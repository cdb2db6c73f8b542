#include "engine/cursor/TextWords.h"

#include <cstring>

#include "components/EngineError.h"
#include "engine/storage/ByteOrder.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/ParameterChain.h"

namespace dorv {

TTextWordIndex::TTextWordIndex(TIndexFile& file, const TKeyOrder& textOrder)
    : file_(file),
      order_(textOrder),
      index_(file),
      settings_(textOrder.language.languageId, textOrder.language.sortId) {
  index_.Select(order_);
  const uint8_t* d = file_.Descriptor(kTextIndex);
  const int count = std::min<int>(d[kIdxDescFieldCountOffset], kMaxKeyFields);
  for (int k = 0; k < count; ++k)
    fields_.push_back(le::I16(d + kIdxDescFieldNumbersOffset + 2 * k));
}

bool TTextWordIndex::IsTextIndexedField(int fieldNumber) const {
  for (int f : fields_)
    if (f == fieldNumber) return true;
  return false;
}

void TTextWordIndex::LoadTextIndexSettings() {
  if (loaded_) return;
  TextIndexSettings loaded(order_.language.languageId, order_.language.sortId);
  TParameterReader reader(file_, kTextIndex);
  if (reader.Exists() && !DecodeTextIndexSettings([&] { return reader.NextArea(); }, loaded))
    RaiseEngineError(DORV_INDEXCORRUPT, {}, {}, {}, file_.TableName(), {}, order_.name);
  settings_.StopWords.Clear();
  for (const auto& entry : loaded.StopWords) settings_.StopWords.Add(entry.Text);
  settings_.SpaceChars = loaded.SpaceChars;
  settings_.IncludeChars = loaded.IncludeChars;
  changed_ = false;
  loaded_ = true;
}

const TextIndexSettings& TTextWordIndex::Settings() {
  LoadTextIndexSettings();
  return settings_;
}

void TTextWordIndex::SetTextIndexSettings(const TLanguageStringList* stopWords,
                                          const TCharSet& spaceChars,
                                          const TCharSet& includeChars) {
  settings_.StopWords.Clear();
  if (stopWords)
    for (const auto& entry : *stopWords) settings_.StopWords.Add(entry.Text);
  settings_.SpaceChars = spaceChars;
  settings_.IncludeChars = includeChars;
  loaded_ = true;
  changed_ = true;
}

bool TTextWordIndex::SaveTextIndexSettings() {
  if (!changed_) return false;
  WriteParameterAreas(file_, kTextIndex, EncodeTextIndexSettings(settings_));
  changed_ = false;
  return true;
}

TLanguageStringList TTextWordIndex::Split(const char* text, size_t length) {
  LoadTextIndexSettings();
  TLanguageStringList words = MakeWordList(order_.language.languageId, order_.language.sortId);
  SplitWords(text, length, words, false, true, settings_.IncludeChars, settings_.SpaceChars);
  return words;
}

void TTextWordIndex::BuildWordKey(int fieldNumber, const std::string& word, int32_t identity,
                                  uint8_t* key) const {
  order_.BuildTextKey(fieldNumber, word.data(), int(word.size()), identity, key);
}

void TTextWordIndex::InsertFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity, int32_t recordNumber) {
  const TLanguageStringList words = Split(text, length);
  uint8_t key[kTextKeyLength];
  for (const auto& entry : words) {
    if (settings_.IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, identity, key);
    index_.InsertKey(key, recordNumber);
  }
}

void TTextWordIndex::RemoveFieldWords(int fieldNumber, const char* text, size_t length,
                                      int32_t identity) {
  const TLanguageStringList words = Split(text, length);
  uint8_t key[kTextKeyLength];
  for (const auto& entry : words) {
    if (settings_.IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, identity, key);
    index_.DeleteKey(key);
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
    if (settings_.IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, oldIdentity, key);
    index_.DeleteKey(key);
    changed = true;
  }
  for (const auto& entry : added) {
    if (settings_.IsStopWord(entry.Text)) continue;
    BuildWordKey(fieldNumber, entry.Text, newIdentity, key);
    index_.InsertKey(key, recordNumber);
    changed = true;
  }
  return changed;
}

}  // namespace dorv
