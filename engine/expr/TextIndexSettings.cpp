/*
 * Supplies the default word rules, cuts text into word lists, and turns the settings into a chain
 * of fixed-size pages and back. SplitWords runs on ForEachWord, which passes its work to
 * ForEachWordUntil and never asks it to stop. Encoding and decoding go item by item through a
 * writer and a reader with the same page-break rule, so both sides must handle the same items in
 * the same order and sizes. The stop-word test and count mode use binary search and so need sorted
 * lists.
 */
#include "engine/expr/TextIndexSettings.h"

#include <cstring>

#include "engine/base/ByteOrder.h"

namespace dorv {

// A character in neither this set nor the include set is dropped without ending the word. The
// apostrophe is one, so "don't" becomes "dont", while "-" is in this set and cuts "re-use" in two.
TCharSet DefaultSpaceChars() {
  TCharSet set;
  for (int c = 1; c <= 32; ++c) set.Add(static_cast<unsigned char>(c));
  for (int c = 42; c <= 47; ++c) set.Add(static_cast<unsigned char>(c));  // * + , - . /
  for (int c = 58; c <= 62; ++c) set.Add(static_cast<unsigned char>(c));  // : ; < = >
  set.Add('\\');
  set.Add('`');
  return set;
}

TCharSet DefaultIncludeChars() {
  TCharSet set;
  for (int c = '0'; c <= '9'; ++c) set.Add(static_cast<unsigned char>(c));
  for (int c = 'A'; c <= 'Z'; ++c) set.Add(static_cast<unsigned char>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.Add(static_cast<unsigned char>(c));
  set.Add('_');
  for (int c = 128; c <= 254; ++c) set.Add(static_cast<unsigned char>(c));
  return set;
}

const std::vector<std::string>& DefaultStopWords() {
  static const std::vector<std::string> words = {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                                 "IT", "OF",   "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                                 "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  return words;
}

TLanguageStringList MakeWordList(uint16_t languageId, uint16_t sortId) {
  TLanguageStringList list(languageId, sortId);
  list.SetDuplicates(TDuplicates::Ignore);
  list.SetSorted(true);
  return list;
}

TextIndexSettings::TextIndexSettings(uint16_t languageId, uint16_t sortId)
    : StopWords(MakeWordList(languageId, sortId)) {
  SetDefaults();
}

void TextIndexSettings::SetDefaults() {
  StopWords.Clear();
  for (const std::string& w : DefaultStopWords()) StopWords.Add(w);
  SpaceChars = DefaultSpaceChars();
  IncludeChars = DefaultIncludeChars();
}

bool TextIndexSettings::IsStopWord(const std::string& word) const {
  int index;
  return StopWords.Find(word, index);
}

void ForEachWord(const char* text, size_t length, bool keepStar, const TCharSet& includeChars,
                 const TCharSet& spaceChars, const std::function<void(std::string_view, size_t)>& emit) {
  ForEachWordUntil(text, length, keepStar, includeChars, spaceChars, [&](std::string_view w, size_t offset) {
    emit(w, offset);
    return true;
  });
}

void SplitWords(const char* text, size_t length, TLanguageStringList& words, bool keepStar, bool countMode,
                const TCharSet& includeChars, const TCharSet& spaceChars) {
  words.Clear();
  ForEachWord(text, length, keepStar, includeChars, spaceChars, [&](std::string_view word, size_t offset) {
    std::string w(word);
    if (!countMode) {
      // A sorted list that ignores duplicates does not take a repeated word again, so the offset
      // of its first occurrence stays.
      words.Add(w, static_cast<intptr_t>(offset));
      return;
    }
    int index;
    // Add alone would leave the count of a known word unchanged, so the entry is looked up and its
    // object value raised.
    if (words.Find(w, index)) {
      const intptr_t n = words.Objects(index);
      words.SetObject(index, n < kMaxWordCount ? n + 1 : kMaxWordCount);
    } else {
      words.Add(w, 1);
    }
  });
}

namespace {

// Places items by the page rule while writing the stream.
class TStreamWriter {
 public:
  explicit TStreamWriter(std::vector<std::vector<uint8_t>>& pages) : pages_(pages) { NewPage(); }

  void Item(const void* data, size_t size, bool first = false) {
    // An item that would exactly fill the page moves on too: 4 bytes at offset 4080 give 4084 and
    // start a new page. So offset_ stays below 4084, and an empty item never opens a page.
    if (!first && offset_ + size >= kParameterPageDataSize) NewPage();
    std::memcpy(pages_.back().data() + offset_, data, size);
    offset_ += size;
  }
  void Int32(int32_t v, bool first = false) {
    uint8_t bytes[4];
    le::PutI32(bytes, v);
    Item(bytes, 4, first);
  }

 private:
  void NewPage() {
    pages_.emplace_back(kParameterPageDataSize, 0);
    offset_ = 0;
  }
  std::vector<std::vector<uint8_t>>& pages_;
  size_t offset_ = 0;
};

class TStreamReader {
 public:
  explicit TStreamReader(const std::function<const uint8_t*()>& nextPage) : nextPage_(nextPage) {
    page_ = nextPage_();
  }
  bool Item(void* out, size_t size, bool first = false) {
    // An item this large breaks the page rule even at offset 0. Refusing it keeps the copy below
    // within one page.
    if (!page_ || size >= kParameterPageDataSize) return false;
    if (!first && offset_ + size >= kParameterPageDataSize) {
      page_ = nextPage_();
      offset_ = 0;
      if (!page_) return false;
    }
    std::memcpy(out, page_ + offset_, size);
    offset_ += size;
    return true;
  }
  bool Int32(int32_t& v, bool first = false) {
    uint8_t bytes[4];
    if (!Item(bytes, 4, first)) return false;
    v = le::I32(bytes);
    return true;
  }

 private:
  // Held by reference, so the function must outlive the reader. Each page it returns must stay
  // readable until the next call.
  const std::function<const uint8_t*()>& nextPage_;
  const uint8_t* page_ = nullptr;
  size_t offset_ = 0;
};

}  // namespace

std::vector<std::vector<uint8_t>> EncodeTextIndexSettings(const TextIndexSettings& settings) {
  std::vector<std::vector<uint8_t>> pages;
  TStreamWriter writer(pages);
  writer.Int32(settings.StopWords.Count(), true);
  for (const auto& entry : settings.StopWords) {
    // 4083 bytes is the most that passes the page rule on a fresh page, so longer words are cut.
    const size_t length = std::min(entry.Text.size(), kMaxStoredStopWordLength);
    writer.Int32(static_cast<int32_t>(length));
    writer.Item(entry.Text.data(), length);
  }
  writer.Int32(32);
  writer.Item(settings.SpaceChars.Bits.data(), 32);
  writer.Int32(32);
  writer.Item(settings.IncludeChars.Bits.data(), 32);
  return pages;
}

bool DecodeTextIndexSettings(const std::function<const uint8_t*()>& nextPage, TextIndexSettings& settings) {
  TStreamReader reader(nextPage);
  // The old words go before anything is read, so a false answer can leave the settings partly
  // overwritten.
  settings.StopWords.Clear();
  int32_t count;
  if (!reader.Int32(count, true) || count < 0) return false;
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    int32_t length;
    // The length is checked before the buffer is sized, so a damaged value cannot ask for a huge
    // allocation.
    if (!reader.Int32(length) || length < 0 || static_cast<size_t>(length) >= kParameterPageDataSize) return false;
    word.assign(static_cast<size_t>(length), '\0');
    // Skipping an empty word keeps step with the writer, whose offset does not move for zero
    // bytes.
    if (length > 0 && !reader.Item(word.data(), word.size())) return false;
    // Add places each word by the list's own language, so the stored order does not matter. Equal
    // words merge, and the list may end up shorter than count.
    settings.StopWords.Add(word);
  }
  int32_t size;
  if (!reader.Int32(size) || size != 32 || !reader.Item(settings.SpaceChars.Bits.data(), 32)) return false;
  if (!reader.Int32(size) || size != 32 || !reader.Item(settings.IncludeChars.Bits.data(), 32)) return false;
  return true;
}

}  // namespace dorv
