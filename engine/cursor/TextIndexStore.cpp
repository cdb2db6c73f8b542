#include "engine/cursor/TextIndexStore.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/EngineError.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/IndexPage.h"

namespace dorv {

namespace {

// Raw pages carry 4,083 payload bytes; the stream's placement rule never uses the last byte of
// its 4,084-byte data area, so a payload holds a whole data area.
static_assert(kParameterPageDataSize == size_t(kPagePayloadSize) + 1);

// A page handed back by GetPage after the table changed underneath: the load starts over.
constexpr int kLoadAttempts = 3;

[[noreturn]] void RaiseCorrupt(const std::string& table) {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = table});
}

// Reads the chain into data areas, page by page as the decoder asks for them. False when the
// table changed while reading.
bool ReadChain(TIndexFile& file, TextIndexSettings& settings, const std::string& table) {
  bool changed = false;
  int32_t next = file.ParameterPage(kTextIndex);
  int32_t visited = 0;
  std::array<uint8_t, kParameterPageDataSize> area{};
  auto nextPage = [&]() -> const uint8_t* {
    if (next == 0 || changed) return nullptr;
    // A link outside the file, or a chain longer than the file, is damage (and would not end).
    if (next < 1 || next > file.PagesInUse() || ++visited > file.PagesInUse()) RaiseCorrupt(table);
    TPage* raw = file.GetPage(kTextIndex, next, false);
    if (raw == nullptr) {
      changed = true;
      return nullptr;
    }
    TPinnedPage page(file, raw);
    if (page->pageType != kPageRaw) RaiseCorrupt(table);
    std::memcpy(area.data(), page->RawPayload(), size_t(kPagePayloadSize));
    area[kParameterPageDataSize - 1] = 0;
    next = page->nextPage;
    return area.data();
  };
  const bool ok = DecodeTextIndexSettings(nextPage, settings);
  if (changed) return false;
  if (!ok) RaiseCorrupt(table);
  return true;
}

// Makes `page` an empty raw page of the chain.
void ClearRaw(TPage& page) {
  page.pageType = kPageRaw;
  page.entryCount = 0;
  page.usedBytes = 0;
  page.prevPage = 0;
  page.isFree = false;
  std::memset(page.RawPayload(), 0, size_t(kPagePayloadSize));
  page.dirty = 1;
}

}  // namespace

TextIndexSettings LoadTextIndexSettings(TIndexFile& file, uint16_t languageId, uint16_t sortId,
                                        const std::string& table) {
  TextIndexSettings settings(languageId, sortId);
  if (file.ParameterPage(kTextIndex) == 0) return settings;  // the defaults
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    settings.StopWords.Clear();
    settings.SpaceChars = TCharSet{};
    settings.IncludeChars = TCharSet{};
    if (ReadChain(file, settings, table)) return settings;
    if (file.ParameterPage(kTextIndex) == 0) return TextIndexSettings(languageId, sortId);
  }
  RaiseCorrupt(table);
}

void SaveTextIndexSettings(TIndexFile& file, const TextIndexSettings& settings, const std::string& table) {
  const std::vector<std::vector<uint8_t>> areas = EncodeTextIndexSettings(settings);
  // The chain's pages that the save writes over, checked first: a link back into the chain would
  // have it overwrite its own areas, a link to a tree page would clear that page.
  std::vector<int32_t> reused;
  for (int32_t p = file.ParameterPage(kTextIndex); p >= 1 && p <= file.PagesInUse() && reused.size() < areas.size();) {
    if (std::find(reused.begin(), reused.end(), p) != reused.end()) RaiseCorrupt(table);
    TPage* raw = file.GetPage(kTextIndex, p, true, false);
    if (raw == nullptr) RaiseCorrupt(table);
    TPinnedPage page(file, raw);
    if (page->pageType != kPageRaw) RaiseCorrupt(table);
    reused.push_back(p);
    p = page->nextPage;
  }
  TPage* page = nullptr;
  if (const int32_t first = file.ParameterPage(kTextIndex)) {
    page = file.GetPage(kTextIndex, first, true, false);
  } else {
    page = file.NewPage(kTextIndex);
    page->nextPage = 0;
    file.SetParameterPage(kTextIndex, page->pageNumber);
  }
  if (page == nullptr) RaiseCorrupt(table);
  for (size_t k = 0; k < areas.size(); ++k) {
    TPinnedPage current(file, page);
    const int32_t link = current->nextPage;
    ClearRaw(*current);
    current->nextPage = link;
    std::memcpy(current->RawPayload(), areas[k].data(), size_t(kPagePayloadSize));
    if (k + 1 == areas.size()) break;
    // The chain's own pages come first; new ones are linked from the current page.
    if (link >= 1 && link <= file.PagesInUse()) {
      page = file.GetPage(kTextIndex, link, true, false);
      if (page == nullptr) RaiseCorrupt(table);
    } else {
      page = file.NewPage(kTextIndex);
      page->nextPage = 0;
      current->nextPage = page->pageNumber;
    }
  }
}

TTextIndexStore::TTextIndexStore(TIndexFile& file, uint16_t languageId, uint16_t sortId, std::string table)
    : file_(file), table_(std::move(table)), settings_(languageId, sortId) {}

void TTextIndexStore::Load() {
  if (loaded_) return;
  settings_ = LoadTextIndexSettings(file_, settings_.StopWords.LanguageId(), settings_.StopWords.SortId(), table_);
  changed_ = false;
  loaded_ = true;
}

void TTextIndexStore::Set(const std::vector<std::string>* stopWords, const TCharSet& spaceChars,
                          const TCharSet& includeChars) {
  settings_.StopWords.Clear();
  if (stopWords)
    for (const std::string& w : *stopWords) settings_.StopWords.Add(w);
  settings_.SpaceChars = spaceChars;
  settings_.IncludeChars = includeChars;
  loaded_ = true;
  changed_ = true;
}

void TTextIndexStore::Set(const TextIndexSettings& settings) {
  std::vector<std::string> words;
  for (const auto& entry : settings.StopWords) words.push_back(entry.Text);
  Set(&words, settings.SpaceChars, settings.IncludeChars);
}

void TTextIndexStore::Save() {
  if (!changed_) return;
  SaveTextIndexSettings(file_, settings_, table_);
  changed_ = false;
}

}  // namespace dorv
