/*
 * Writes and reads a sequence of items across linked raw pages. The writer overwrites an existing
 * chain from its first page, follows the old links while they last and then allocates; Finish cuts
 * the chain and frees the remainder. The reader walks the same links and raises a corruption error
 * on a page of another type or when an item needs a page that is not there. Both sides apply the
 * same placement rule, so items must be read in the order and with the sizes in which they were
 * written.
 */
#include "engine/storage/ParameterChain.h"

#include <algorithm>
#include <cstring>

#include "engine/base/EngineError.h"

namespace dorv {

namespace {

[[noreturn]] void RaiseChainCorrupt(const TIndexFile& file) {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = file.TableName()});
}

// Leaves nextPage alone, because the writer still needs the old link to reuse the following page;
// callers set it to 0 on a new page.
void StartRawPage(TPage* page) {
  page->pageType = kPageRaw;
  page->entryCount = 0;
  page->usedBytes = 0;
  page->prevPage = 0;
  page->isFree = false;
  std::memset(page->RawPayload(), 0, kPagePayloadSize);
  page->dirty = 1;
}

}  // namespace

// ---- writer -------------------------------------------------------------------------------

TParameterWriter::TParameterWriter(TIndexFile& file, int index) : file_(file), index_(index) {
  const int32_t first = file_.ParameterPage(index_);
  if (first) {
    page_ = file_.GetPage(index_, first, false, false);
  } else {
    page_ = file_.NewPage(index_);
    page_->nextPage = 0;
    file_.SetParameterPage(index_, page_->pageNumber);
  }
  StartRawPage(page_);
}

TParameterWriter::~TParameterWriter() {
  if (finished_) return;
  try {
    // An exception must not leave the destructor, as that would end the program during unwinding.
    // Callers who need to see errors call Finish themselves.
    Finish();
  } catch (...) {
    if (page_) file_.UnpinPage(page_);
  }
}

void TParameterWriter::NextPage() {
  const int32_t next = page_->nextPage;
  TPage* page;
  if (next) {
    page = file_.GetPage(index_, next, false, false);
  } else {
    page = file_.NewPage(index_);
    page->nextPage = 0;
    page_->nextPage = page->pageNumber;
    page_->dirty = 1;
  }
  // The old page is released only after the next one is in hand: a new page's number has to be
  // stored in it, and if fetching throws, page_ is still a pinned page for the destructor.
  file_.UnpinPage(page_);
  page_ = page;
  StartRawPage(page_);
  offset_ = 0;
}

void TParameterWriter::Place(int n) {
  if (n < 0 || n >= kParameterAreaLimit) RaiseChainCorrupt(file_);
  // At offset 4079 an int32 ends at 4083 and stays; at 4080 it would end at 4084, so it starts the
  // next page.
  if (offset_ + n >= kParameterAreaLimit) NextPage();
}

void TParameterWriter::WriteInt32(int32_t v) {
  Place(4);
  le::PutI32(page_->RawPayload() + offset_, v);
  offset_ += 4;
  page_->dirty = 1;
}

void TParameterWriter::WriteBytes(const void* data, int n) {
  Place(n);
  if (n) std::memcpy(page_->RawPayload() + offset_, data, size_t(n));
  offset_ += n;
  page_->dirty = 1;
}

void TParameterWriter::WriteArea(const std::vector<uint8_t>& area) {
  // The first area uses the page the constructor prepared; later areas, or one after other items,
  // move on.
  if (areaWritten_ || offset_ != 0) NextPage();
  std::memcpy(page_->RawPayload(), area.data(), std::min(area.size(), size_t(kPagePayloadSize)));
  // Marks the page full, so a following item of one byte or more starts a new page.
  offset_ = kPagePayloadSize;
  areaWritten_ = true;
  page_->dirty = 1;
}

void TParameterWriter::Finish() {
  if (finished_) return;
  // Set before the work, so that the destructor does not run Finish again if freeing a page
  // throws.
  finished_ = true;
  // Remembers the tail before the link is cut. The bound on the loop below ends it even if damaged
  // links form a circle.
  int32_t rest = page_->nextPage;
  page_->nextPage = 0;
  page_->dirty = 1;
  file_.UnpinPage(page_);
  page_ = nullptr;
  // Pages the chain no longer needs go to the index's free list.
  for (int32_t guard = 0; rest && guard <= file_.PagesInUse(); ++guard) {
    TPinnedPage page(file_, file_.GetPage(index_, rest, false, false));
    // The next link is read while the page is still part of the tail, before FreePage takes it.
    rest = page->nextPage;
    file_.FreePage(index_, page.get());
  }
}

// ---- reader -------------------------------------------------------------------------------

TParameterReader::TParameterReader(TIndexFile& file, int index) : file_(file), index_(index) {
  const int32_t first = file_.ParameterPage(index_);
  if (!first) return;
  page_ = file_.GetPage(index_, first, false, false);
  Check();
}

TParameterReader::~TParameterReader() {
  if (page_) file_.UnpinPage(page_);
}

void TParameterReader::Check() const {
  if (!page_ || page_->pageType != kPageRaw) {
    // The constructor calls this, and the destructor does not run when a constructor throws, so
    // the pin is given back here.
    if (page_) file_.UnpinPage(page_);
    RaiseChainCorrupt(file_);
  }
}

void TParameterReader::Follow() {
  const int32_t next = page_ ? page_->nextPage : 0;
  if (!next) RaiseChainCorrupt(file_);
  file_.UnpinPage(page_);
  // Cleared so that the destructor does not unpin the old page a second time if GetPage throws.
  page_ = nullptr;
  page_ = file_.GetPage(index_, next, false, false);
  if (page_->pageType != kPageRaw) {
    file_.UnpinPage(page_);
    page_ = nullptr;
    RaiseChainCorrupt(file_);
  }
  offset_ = 0;
}

void TParameterReader::Place(int n) {
  if (!page_ || n < 0 || n >= kParameterAreaLimit) RaiseChainCorrupt(file_);
  if (offset_ + n >= kParameterAreaLimit) Follow();
}

int32_t TParameterReader::ReadInt32() {
  Place(4);
  int32_t v = le::I32(page_->RawPayload() + offset_);
  offset_ += 4;
  return v;
}

void TParameterReader::ReadBytes(void* data, int n) {
  Place(n);
  if (n) std::memcpy(data, page_->RawPayload() + offset_, size_t(n));
  offset_ += n;
}

const uint8_t* TParameterReader::NextArea() {
  if (!page_) return nullptr;
  if (areaStarted_) {
    // The end of the chain is a normal result here, so the link is tested before Follow, which
    // would raise an error.
    if (!page_->nextPage) return nullptr;
    Follow();
  }
  areaStarted_ = true;
  // The buffer is reused, so the pointer returned is good only until the next call.
  area_.assign(kParameterAreaLimit, 0);
  std::memcpy(area_.data(), page_->RawPayload(), kPagePayloadSize);
  return area_.data();
}

void WriteParameterAreas(TIndexFile& file, int index, const std::vector<std::vector<uint8_t>>& areas) {
  TParameterWriter writer(file, index);
  for (const auto& area : areas) writer.WriteArea(area);
  // Called explicitly so that errors reach the caller. With no areas, the chain becomes one zeroed
  // page.
  writer.Finish();
}

}  // namespace dorv
