/*
 * Saves the old contents of a table's files to a journal before they change, and from that journal
 * either puts them back or completes a table replacement. BeforeWrite starts the journal on demand
 * and hands the affected range to SaveRange, which reads the originals and appends checksummed
 * records, so the table write has to come after that call. Commit and Rollback both end by
 * deleting the journal and clearing the state for the next change. Rollback and RecoverLeftBehind
 * share ReadJournal and FinishJournal, so a live undo and one after an interruption take the same
 * path.
 */
#include "engine/storage/Journal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/storage/Compression.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsRandom.h"

namespace dorv {

namespace jf = journal_format;

const char* DurabilityName(TDurability durability) {
  switch (durability) {
    case TDurability::kNone: return "none";
    case TDurability::kProcess: return "process";
    case TDurability::kFull: return "full";
  }
  // Reached only for a value outside the enumeration.
  return "process";
}

// Compares with what DurabilityName returns, so the names are spelled in one place: "FULL" is
// lowered to "full" and gives kFull. On an unknown name `out` keeps its old value.
bool ParseDurability(const std::string& text, TDurability& out) {
  std::string t;
  // tolower is undefined for negative values other than EOF, which a plain char above 127 could
  // be; hence the cast.
  for (char c : text) t += char(std::tolower(static_cast<unsigned char>(c)));
  for (TDurability d : {TDurability::kNone, TDurability::kProcess, TDurability::kFull}) {
    if (t == DurabilityName(d)) {
      out = d;
      return true;
    }
  }
  return false;
}

namespace {

constexpr const char* kTableExtensions[kJournalFileCount] = {kDataExtension, kIndexExtension, kBlobExtension};
constexpr const char* kBackupExtensions[kJournalFileCount] = {kDataBackupExtension, kIndexBackupExtension,
                                                              kBlobBackupExtension};

// The checksum runs over the header bytes before the CRC field, then continues over the payload
// with the first result as its seed. AppendRecord and ReadJournal both use it, so writer and
// reader cannot drift apart.
uint32_t RecordCrc(const uint8_t* header, const uint8_t* payload, uint32_t length) {
  uint32_t crc = Crc32(header, jf::kRecordCrc);
  return Crc32(payload, length, crc);
}

// Reads exactly `count` bytes at `offset` of a journal file; false on a short read.
bool ReadJournalAt(os::TOsFile& file, int64_t offset, void* buffer, int64_t count) {
  return file.ReadAt(buffer, count, offset) == count;
}

// The raw file of a table file handler, or nullptr when it is not open.
TAbstractFile* RawFile(TFileHandler* handler) {
  return handler != nullptr && handler->Opened() ? handler->File() : nullptr;
}

// A slot whose file is not open counts as success, so a table without a BLOB file does not make a
// rollback fail.
bool WriteRaw(TFileHandler* handler, int64_t offset, const uint8_t* bytes, int32_t count) {
  TAbstractFile* f = RawFile(handler);
  if (f == nullptr) return true;
  // The lock spans the seek and the write: the write goes wherever the position stands, so nothing
  // may move it in between.
  TAbstractFileLock lock(*f);
  const int32_t id = handler->HandleId();
  if (f->Seek(id, kSeekFromStart, offset) != offset) return false;
  return f->Write(id, bytes, count) == count;
}

bool TruncateRaw(TFileHandler* handler, int64_t length) {
  TAbstractFile* f = RawFile(handler);
  if (f == nullptr) return true;
  TAbstractFileLock lock(*f);
  const int32_t id = handler->HandleId();
  if (f->GetSize() == length) return true;
  if (f->Seek(id, kSeekFromStart, length) != length) return false;
  // A write of zero bytes ends the file at the current position, which is why the seek comes
  // first.
  return f->Write(id, nullptr, 0) == 0;
}

// Reads a 4-byte length and that many characters, moving `p` past them. Input that is too short
// gives an empty string, which DecodeReplacement takes as failure.
std::string ReadName(const uint8_t*& p, const uint8_t* end) {
  if (end - p < 4) return std::string();
  const uint32_t n = le::U32(p);
  p += 4;
  if (uint32_t(end - p) < n) return std::string();
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

// Counterpart of ReadName: "abc" becomes 03 00 00 00 61 62 63.
void PutName(std::vector<uint8_t>& out, const std::string& name) {
  uint8_t n[4];
  le::PutU32(n, uint32_t(name.size()));
  out.insert(out.end(), n, n + 4);
  out.insert(out.end(), name.begin(), name.end());
}

// The payload is one flag byte, the new base name, then the table's base name. DecodeReplacement
// relies on this order.
std::vector<uint8_t> EncodeReplacement(const TTableReplacement& r) {
  std::vector<uint8_t> out;
  out.push_back(r.newHasBlobFile ? 1 : 0);
  PutName(out, r.newBase);
  PutName(out, r.tableBase);
  return out;
}

bool DecodeReplacement(const std::vector<uint8_t>& payload, TTableReplacement& r) {
  if (payload.empty()) return false;
  const uint8_t* p = payload.data() + 1;
  const uint8_t* end = payload.data() + payload.size();
  r.newHasBlobFile = payload[0] != 0;
  r.newBase = ReadName(p, end);
  r.tableBase = ReadName(p, end);
  return !r.newBase.empty() && !r.tableBase.empty();
}

// Moves the new table's files over the table's own. Every step can be repeated, so an
// interrupted replacement is completed by running it again.
void CarryOutReplacement(const TTableReplacement& r, uint16_t& error) {
  for (int i = 0; i < kJournalFileCount; ++i) {
    const std::string from = r.newBase + kTableExtensions[i];
    const std::string to = r.tableBase + kTableExtensions[i];
    if (os::FileExists(from)) {
      // Only the first error is kept, and the loop still tries the remaining files.
      if (!os::ReplaceFile(from, to) && error == 0) error = MapOSError();
    } else if (i == kJournalBlobFile && !r.newHasBlobFile && os::FileExists(to)) {
      // The new table has no BLOB fields: the old BLOB file goes.
      if (!os::DeleteFile(to) && error == 0) error = MapOSError();
    }
  }
  const std::string newJournal = r.newBase + kJournalExtension;
  if (os::FileExists(newJournal)) os::DeleteFile(newJournal);
}

// Fallback for Replace when a second name cannot be made for the old file.
bool CopyDiskFile(const std::string& from, const std::string& to) {
  os::TOsFile in;
  os::TOsFile out;
  if (!in.Open(from, os::TOsAccess::Read, os::TOsSharing::ReadWrite, true, false)) return false;
  if (!out.Create(to, os::TOsSharing::Exclusive, true)) return false;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    const int64_t n = in.Read(buffer.data(), int64_t(buffer.size()));
    if (n < 0) return false;
    if (n == 0) break;
    if (out.Write(buffer.data(), n) != n) return false;
  }
  // The copy counts as made only if the close succeeds too.
  return out.Close();
}

// What a journal file holds, as far as it is sound.
struct TJournalContents {
  bool valid = false;  // the header is complete and checks
  // -1 means the file was not guarded, and FinishJournal then leaves its length alone.
  std::array<int64_t, kJournalFileCount> lengths{-1, -1, -1};
  std::vector<std::string> madeFiles;
  bool hasReplacement = false;
  TTableReplacement replacement;
};

// Reads a journal from the start; every sound record of saved bytes is put back through
// `files` at once (when `apply` is set). Stops at the first torn or damaged record.
TJournalContents ReadJournal(os::TOsFile& file, const std::array<TFileHandler*, kJournalFileCount>& files,
                             bool apply, uint16_t& error) {
  TJournalContents contents;
  uint8_t header[jf::kHeaderSize];
  if (!ReadJournalAt(file, 0, header, jf::kHeaderSize)) return contents;
  if (std::memcmp(header + jf::kMagicOffset, jf::kMagic, sizeof jf::kMagic) != 0) return contents;
  if (le::U32(header + jf::kHeaderCrcOffset) != Crc32(header, jf::kHeaderCrcOffset)) return contents;
  if (le::U32(header + jf::kVersionOffset) != jf::kVersion) return contents;
  contents.valid = true;
  for (int i = 0; i < kJournalFileCount; ++i) contents.lengths[size_t(i)] = le::I64(header + jf::kLengthsOffset + 8 * i);
  // Each record must repeat this salt, so bytes that belong to another journal are not taken for
  // records of this one, even if their checksum is right.
  const uint64_t salt = uint64_t(le::I64(header + jf::kSaltOffset));
  int64_t at = jf::kHeaderSize;
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t rec[jf::kRecordHeaderSize];
    // A short read is the normal end of the journal as well as the sign of a torn record header.
    if (!ReadJournalAt(file, at, rec, jf::kRecordHeaderSize)) break;
    const uint8_t kind = rec[jf::kRecordKind];
    const int slot = rec[jf::kRecordFile];
    const uint32_t length = le::U32(rec + jf::kRecordLength);
    const int64_t offset = le::I64(rec + jf::kRecordOffset);
    if (uint64_t(le::I64(rec + jf::kRecordSalt)) != salt) break;
    // The length is bounded before the payload buffer is sized, because the checksum that would
    // expose a damaged length can only be computed after the payload is read. The bound is the
    // larger of 2048 * 512 = 1048576 and 4096 * 2 + 16 = 8208.
    if (length > std::max(jf::kMaxSavedRun, jf::kMaxNameLength * 2 + 16)) break;
    payload.resize(length);
    if (length > 0 && !ReadJournalAt(file, at + jf::kRecordHeaderSize, payload.data(), length)) break;
    if (le::U32(rec + jf::kRecordCrc) != RecordCrc(rec, payload.data(), length)) break;
    at += jf::kRecordHeaderSize + length;
    if (kind == jf::kSavedBytes) {
      if (slot >= kJournalFileCount || offset < 0 || length > jf::kMaxSavedRun) break;
      // A failed write does not stop the loop: the other pages are still restored and the first
      // error is reported at the end. The order of the records does not matter for the result,
      // since SaveRange saves a page only once per journal.
      if (apply && !WriteRaw(files[size_t(slot)], offset, payload.data(), int32_t(length)) && error == 0)
        error = DORV_WRITEERR;
    } else if (kind == jf::kMadeFile) {
      contents.madeFiles.emplace_back(payload.begin(), payload.end());
    } else if (kind == jf::kReplacement) {
      contents.hasReplacement = DecodeReplacement(payload, contents.replacement);
    } else {
      break;
    }
  }
  return contents;
}

// Finishes what ReadJournal found: the lengths, the made files, or the replacement.
void FinishJournal(const TJournalContents& contents, const std::array<TFileHandler*, kJournalFileCount>& files,
                   uint16_t& error) {
  if (!contents.valid) return;
  // A recorded replacement is carried forward, not undone, and the saved lengths are not applied.
  if (contents.hasReplacement) {
    CarryOutReplacement(contents.replacement, error);
  } else {
    for (int i = 0; i < kJournalFileCount; ++i) {
      const int64_t length = contents.lengths[size_t(i)];
      // Cutting to the old length also removes what the change appended, which is why BeforeWrite
      // saves nothing for bytes past that length.
      if (length >= 0 && !TruncateRaw(files[size_t(i)], length) && error == 0) error = DORV_WRITEERR;
    }
  }
  for (const std::string& name : contents.madeFiles) {
    if (os::FileExists(name) && !os::DeleteFile(name) && error == 0) error = MapOSError();
  }
}

}  // namespace

TJournal::TJournal() = default;

TJournal::~TJournal() {
  if (file_) file_->Close();
}

void TJournal::Raise(uint16_t code) const { RaiseEngineError(code, {.table = path_}); }

// Leaves file_ alone, so Remove or Abandon must have closed it before the state is cleared. The
// path, the durability and the attached files carry over to the next journal.
void TJournal::Reset() {
  active_ = false;
  unsynced_ = false;
  directoryUnsynced_ = false;
  end_ = 0;
  lengths_.fill(-1);
  written_.fill(false);
  for (auto& s : saved_) s.clear();
  savedBytes_ = 0;
}

void TJournal::Start(bool guardFiles) {
  Reset();
  for (int i = 0; i < kJournalFileCount; ++i) {
    TFileHandler* h = files_[size_t(i)];
    TAbstractFile* f = guardFiles ? RawFile(h) : nullptr;
    // The length at this moment is the one a rollback returns to, so it has to be taken before the
    // first table write.
    lengths_[size_t(i)] = f != nullptr ? f->GetSize() : -1;
  }
  auto file = std::make_unique<os::TOsFile>();
  if (!file->CreateNew(path_, os::TOsSharing::ReadWrite)) {
    // Only a writer that holds the table makes a journal, and it rolled back any journal left
    // behind: one that exists now belongs to someone else.
    if (os::LastOSError() == os::kErrorFileExists) Raise(DORV_OSEACCES);
    Raise(MapOSError());
  }
  // This lock is what Look and RecoverLeftBehind test to tell a live writer's journal from one
  // left behind.
  if (!file->LockRegion(0, 1)) {
    file->Close();
    os::DeleteFile(path_);
    Raise(DORV_LOCKTIMEOUT);
  }
  file_ = std::move(file);
  salt_ = (uint64_t(os::Random(0xFFFFFFFFu)) << 32) ^ os::Random(0xFFFFFFFFu) ^ uint64_t(uintptr_t(this));
  uint8_t header[jf::kHeaderSize] = {};
  std::memcpy(header + jf::kMagicOffset, jf::kMagic, sizeof jf::kMagic);
  le::PutU32(header + jf::kVersionOffset, jf::kVersion);
  le::PutU32(header + jf::kPageSizeOffset, jf::kPageSize);
  for (int i = 0; i < kJournalFileCount; ++i) le::PutI64(header + jf::kLengthsOffset + 8 * i, lengths_[size_t(i)]);
  le::PutI64(header + jf::kSaltOffset, int64_t(salt_));
  // Computed last, since it covers all the header fields set above.
  le::PutU32(header + jf::kHeaderCrcOffset, Crc32(header, jf::kHeaderCrcOffset));
  if (file_->WriteAt(header, jf::kHeaderSize, 0) != jf::kHeaderSize) {
    // Fetched before the close and the delete, which make system calls of their own. A short write
    // may leave no system error, hence the fallback code below.
    const uint16_t code = MapOSError();
    file_->Close();
    file_.reset();
    os::DeleteFile(path_);
    Raise(code ? code : DORV_WRITEERR);
  }
  end_ = jf::kHeaderSize;
  // Set only once the header is written; a start that failed earlier leaves the journal inactive.
  active_ = true;
  if (durability_ == TDurability::kFull) {
    // Every flush rewrites the headers at the start of the files: saving them now costs no
    // extra sync later.
    for (int i = 0; i < kJournalFileCount; ++i)
      if (lengths_[size_t(i)] > 0) SaveRange(i, 0, std::min<int64_t>(lengths_[size_t(i)], jf::kPageSize), nullptr);
    directoryUnsynced_ = true;
    if (!holding_) SyncJournal();
  }
}

// Header and payload go out in a single write at end_. Since end_ moves only after a complete
// write, a record that failed half way is overwritten by the next one instead of leaving a gap at
// which reading would stop.
void TJournal::AppendRecord(uint8_t kind, int slot, int64_t offset, const uint8_t* payload, uint32_t length) {
  // Filling with zeros also sets the reserved header bytes, some of which the checksum covers.
  buffer_.assign(size_t(jf::kRecordHeaderSize) + length, 0);
  uint8_t* rec = buffer_.data();
  rec[jf::kRecordKind] = kind;
  rec[jf::kRecordFile] = uint8_t(slot);
  le::PutU32(rec + jf::kRecordLength, length);
  le::PutI64(rec + jf::kRecordOffset, offset);
  le::PutI64(rec + jf::kRecordSalt, int64_t(salt_));
  if (length > 0) std::memcpy(rec + jf::kRecordHeaderSize, payload, length);
  le::PutU32(rec + jf::kRecordCrc, RecordCrc(rec, rec + jf::kRecordHeaderSize, length));
  const int64_t size = int64_t(buffer_.size());
  if (file_->WriteAt(buffer_.data(), size, end_) != size) Raise(DORV_WRITEERR);
  end_ += size;
  unsynced_ = true;
}

// Works in whole pages of the file as it was when the journal started. Example: with a length of
// 1300 there are (1300 + 511) / 512 = 3 pages; a write over [500, 1100) touches pages 0 to 1099 /
// 512 = 2, and the range read is clipped from 1536 to 1300. Requires begin < end <= length, which
// BeforeWrite and Start ensure.
void TJournal::SaveRange(int slot, int64_t begin, int64_t end, const uint8_t* next) {
  std::vector<bool>& saved = saved_[size_t(slot)];
  const int64_t length = lengths_[size_t(slot)];
  const int64_t pages = (length + jf::kPageSize - 1) / jf::kPageSize;
  if (int64_t(saved.size()) < pages) saved.resize(size_t(pages), false);
  TFileHandler* handler = files_[size_t(slot)];
  if (RawFile(handler) == nullptr) return;
  const int64_t first = begin / jf::kPageSize;
  const int64_t last = (end - 1) / jf::kPageSize;
  int64_t p = first;
  while (p <= last && saved[size_t(p)]) ++p;
  if (p > last) return;
  // The originals of the pages from the first unsaved one on, in one read.
  const int64_t from = p * jf::kPageSize;
  const int64_t to = std::min((last + 1) * jf::kPageSize, length);
  original_.resize(size_t(to - from));
  if (handler->ReadAt(from, original_.data(), int32_t(original_.size()), true) != int32_t(original_.size()))
    RaiseEngineError(DORV_READERR, {.table = handler->FileName()});
  // A page needs saving when this write changes it: a write that puts back the bytes a page
  // holds (a header rewritten with most of it the same) leaves it unsaved for now.
  auto changes = [&](int64_t page) {
    if (next == nullptr) return true;
    // The compared part is where the write, the page and the old file overlap. For a write over
    // [500, 1100), page 0 compares only bytes 500 to 511, and page 1 all of 512 to 1023.
    const int64_t a = std::max(begin, page * jf::kPageSize);
    const int64_t b = std::min({end, (page + 1) * jf::kPageSize, length});
    return std::memcmp(original_.data() + (a - from), next + (a - begin), size_t(b - a)) != 0;
  };
  while (p <= last) {
    if (saved[size_t(p)] || !changes(p)) {
      ++p;
      continue;
    }
    // Neighbouring pages that need saving are joined into one record, up to the 2048 pages that
    // ReadJournal accepts. With 3000 such pages in a row, q stops at p + 2047 and a second record
    // takes the other 952. A page that is already saved or unchanged ends the run.
    int64_t q = p;
    while (q + 1 <= last && !saved[size_t(q + 1)] && changes(q + 1) &&
           (q + 2 - p) * jf::kPageSize <= jf::kMaxSavedRun)
      ++q;
    const int64_t runFrom = p * jf::kPageSize;
    const int64_t runTo = std::min((q + 1) * jf::kPageSize, length);
    AppendRecord(jf::kSavedBytes, slot, runFrom, original_.data() + (runFrom - from), uint32_t(runTo - runFrom));
    // Marked only after the record is written: if AppendRecord raises, the pages still count as
    // unsaved.
    for (int64_t i = p; i <= q; ++i) saved[size_t(i)] = true;
    savedBytes_ += runTo - runFrom;
    p = q + 1;
  }
}

// Each flag is cleared only after its sync succeeds, so a failed sync is tried again on the next
// call.
void TJournal::SyncJournal() {
  if (unsynced_) {
    if (!file_->Flush()) Raise(DORV_WRITEERR);
    unsynced_ = false;
  }
  // A new journal's name is on the disk before the first table file is overwritten.
  if (directoryUnsynced_) {
    if (!os::SyncDirectoryOf(path_)) Raise(DORV_WRITEERR);
    directoryUnsynced_ = false;
  }
}

void TJournal::Hold(int slot, int64_t offset, const void* bytes, int32_t count) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The bytes are copied, so the caller may reuse its buffer at once. An empty vector stands for a
  // truncation at `offset`.
  held_.push_back({slot, offset, count > 0 ? std::vector<uint8_t>(b, b + count) : std::vector<uint8_t>()});
}

void TJournal::EndBatch() {
  // The mode is ended and the list emptied before anything is written, so a failure below leaves
  // no held writes for a later batch to repeat.
  holding_ = false;
  std::vector<THeldWrite> writes;
  writes.swap(held_);
  if (writes.empty()) return;
  // One sync covers the records of the whole batch; BeforeWrite and Start skipped theirs while
  // holding.
  if (active_ && durability_ == TDurability::kFull) SyncJournal();
  for (const THeldWrite& w : writes) {
    TFileHandler* h = files_[size_t(w.slot)];
    const bool ok = w.bytes.empty() ? TruncateRaw(h, w.offset)
                                    : WriteRaw(h, w.offset, w.bytes.data(), int32_t(w.bytes.size()));
    if (!ok) RaiseEngineError(DORV_WRITEERR, {.table = h ? h->FileName() : path_});
  }
}

void TJournal::BeforeWrite(int slot, int64_t offset, int64_t count, const void* bytes) {
  if (!active_) Start(true);
  // Set even when nothing needs saving, as for an append, because Commit syncs only the files
  // marked here.
  written_[size_t(slot)] = true;
  const int64_t length = lengths_[size_t(slot)];
  if (length <= 0 || offset < 0) return;
  // Only bytes below the old length need saving. With a length of 1000, a write of 300 bytes at
  // 900 is clipped to [900, 1000), and one at 1000 saves nothing. A truncation loses everything
  // from `offset` on, so it reaches to the old end.
  const int64_t end = count == 0 ? length : std::min(offset + count, length);
  if (offset >= end) return;
  SaveRange(slot, offset, end, count == 0 ? nullptr : static_cast<const uint8_t*>(bytes));
  // The saved bytes are on the disk before the first of them is overwritten.
  if (durability_ == TDurability::kFull && !holding_) SyncJournal();
}

// A count of 0 at offset 0 is treated as a truncation of the whole file, so every page not yet
// saved is saved.
void TJournal::BeforeRewrite(int slot) { BeforeWrite(slot, 0, 0, nullptr); }

void TJournal::NoteMadeFile(const std::string& name) {
  if (!active_) Start(true);
  AppendRecord(jf::kMadeFile, 0, 0, reinterpret_cast<const uint8_t*>(name.data()), uint32_t(name.size()));
  // Unlike BeforeWrite, this syncs even during a batch, so the name is on the disk when the call
  // returns.
  if (durability_ == TDurability::kFull) SyncJournal();
}

void TJournal::Remove() {
  // The file is deleted while its lock is still held. Closing first would let another opener lock
  // the journal and roll back a change that is already complete. If the delete fails, the journal
  // stays open and active.
  if (!os::DeleteFile(path_)) {
    const uint16_t code = MapOSError();
    Raise(code ? code : DORV_WRITEERR);
  }
  // The folder is not synced after the removal: a power cut that brings the journal back rolls
  // this one change back, which leaves the table whole.
  file_->Close();
  file_.reset();
}

void TJournal::Commit() {
  if (!active_) return;
  if (durability_ == TDurability::kFull) {
    // The table files must reach the disk before the journal goes, since after that nothing could
    // restore them.
    for (int i = 0; i < kJournalFileCount; ++i)
      if (written_[size_t(i)] && RawFile(files_[size_t(i)]) != nullptr) files_[size_t(i)]->FlushFile();
  }
  Remove();
  Reset();
}

bool TJournal::Rollback() {
  if (!active_) return false;
  uint16_t error = 0;
  // Reads the journal back from its file instead of from memory, through the handle that holds the
  // lock.
  const TJournalContents contents = ReadJournal(*file_, files_, true, error);
  FinishJournal(contents, files_, error);
  // Raising here keeps the journal and the active state, so the saved bytes are not lost and the
  // rollback can be repeated.
  if (error != 0) Raise(error);
  if (durability_ == TDurability::kFull) {
    for (int i = 0; i < kJournalFileCount; ++i)
      if (RawFile(files_[size_t(i)]) != nullptr) files_[size_t(i)]->FlushFile();
  }
  Remove();
  Reset();
  return true;
}

void TJournal::Abandon() {
  if (file_) {
    // Closing releases the lock, and from then on Look reports the file as kLeftBehind.
    file_->Close();
    file_.reset();
  }
  Reset();
}

void TJournal::BeginReplacement() {
  // Without guarded files all lengths are -1, so a rollback before Replace only deletes the files
  // noted as made.
  if (!active_) Start(false);
}

void TJournal::Replace(const TTableReplacement& replacement, bool keepBackup) {
  if (!active_) Start(false);
  if (keepBackup) {
    for (int i = 0; i < kJournalFileCount; ++i) {
      const std::string current = replacement.tableBase + kTableExtensions[i];
      const std::string backup = replacement.tableBase + kBackupExtensions[i];
      if (!os::FileExists(current)) continue;
      // The old backup goes first, as a link cannot be made under a name that is taken.
      if (os::FileExists(backup) && !os::DeleteFile(backup)) Raise(MapOSError());
      // A second name keeps the old file where it is until the new one replaces it.
      if (!os::LinkFile(current, backup) && !CopyDiskFile(current, backup)) Raise(MapOSError());
    }
  }
  const std::vector<uint8_t> payload = EncodeReplacement(replacement);
  // The turning point: a journal without this record is rolled back, one with it is completed. The
  // backups are made before it, so a failure there still leaves the table's own files in place.
  AppendRecord(jf::kReplacement, 0, 0, payload.data(), uint32_t(payload.size()));
  // Synced at every durability setting, before the first table file is replaced.
  SyncJournal();
  uint16_t error = 0;
  CarryOutReplacement(replacement, error);
  if (error != 0) Raise(error);
  if (durability_ == TDurability::kFull && !os::SyncDirectoryOf(replacement.tableBase)) Raise(DORV_WRITEERR);
  Remove();
  Reset();
}

TJournal::TFound TJournal::Look(const std::string& path) {
  if (!os::FileExists(path)) return TFound::kNone;
  os::TOsFile file;
  if (!file.Open(path, os::TOsAccess::ReadWrite, os::TOsSharing::ReadWrite, false, false)) {
    // A file that exists but cannot be opened is taken as held; one that has vanished since the
    // first check is no journal at all.
    return os::FileExists(path) ? TFound::kHeld : TFound::kNone;
  }
  if (!file.LockRegion(0, 1)) return TFound::kHeld;
  // Look only probes. RecoverLeftBehind takes the lock again for itself, and a writer may have
  // come in between.
  file.UnlockRegion(0, 1);
  // The writer may have deleted the journal after it was opened here, in which case the lock was
  // won on a file that no longer has this name.
  return file.SameFileAs(path) ? TFound::kLeftBehind : TFound::kNone;
}

bool TJournal::RecoverLeftBehind() {
  if (active_ || !os::FileExists(path_)) return false;
  os::TOsFile file;
  if (!file.Open(path_, os::TOsAccess::ReadWrite, os::TOsSharing::ReadWrite, false, false)) return false;
  // Kept until the journal is deleted, so two openers cannot roll it back at the same time.
  if (!file.LockRegion(0, 1)) return false;  // a live writer's
  if (!file.SameFileAs(path_)) return false;  // removed meanwhile
  uint16_t error = 0;
  const TJournalContents contents = ReadJournal(file, files_, true, error);
  FinishJournal(contents, files_, error);
  // On an error the journal stays on the disk for the next opener to try again.
  if (error != 0) Raise(error);
  // Whatever the setting, the restored bytes reach the disk before the journal goes.
  for (int i = 0; i < kJournalFileCount; ++i)
    if (RawFile(files_[size_t(i)]) != nullptr) files_[size_t(i)]->FlushFile();
  if (!os::DeleteFile(path_)) Raise(MapOSError());
  file.Close();
  os::SyncDirectoryOf(path_);
  return true;
}

}  // namespace dorv
