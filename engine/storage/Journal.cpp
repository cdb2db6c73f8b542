#include "engine/storage/Journal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/storage/Compression.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsFindFile.h"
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

void PutIdentity(std::vector<uint8_t>& out, const TFileIdentity& id) {
  uint8_t b[12];
  le::PutI64(b, id.size);
  le::PutU32(b + 8, id.crc);
  out.insert(out.end(), b, b + 12);
}

// The replacement record's payload: a byte (1: the new table has a BLOB file), the new table's
// name, and the identity of the new table's three files.
struct TReplacementRecord {
  std::string newName;
  bool newHasBlobFile = false;
  std::array<TFileIdentity, kJournalFileCount> newFiles{};
};

std::vector<uint8_t> EncodeReplacement(const TReplacementRecord& r) {
  std::vector<uint8_t> out;
  out.push_back(r.newHasBlobFile ? 1 : 0);
  PutName(out, r.newName);
  for (const TFileIdentity& id : r.newFiles) PutIdentity(out, id);
  return out;
}

bool DecodeReplacement(const std::vector<uint8_t>& payload, TReplacementRecord& r) {
  if (payload.empty() || payload[0] > 1) return false;
  const uint8_t* p = payload.data() + 1;
  const uint8_t* end = payload.data() + payload.size();
  r.newHasBlobFile = payload[0] != 0;
  r.newName = ReadName(p, end);
  if (end - p != 12 * kJournalFileCount) return false;
  for (TFileIdentity& id : r.newFiles) {
    id.size = le::I64(p);
    id.crc = le::U32(p + 8);
    p += 12;
  }
  return !r.newName.empty();
}

// The size of a file and the checksum of its first journal page (size -1: the file does not
// exist), read through `handler` when it has the file open (an exclusive table's file opens no
// second time), else from the disk. `firstPage`, when given, receives the page.
TFileIdentity IdentityOf(const std::string& path, TFileHandler* handler = nullptr,
                         std::vector<uint8_t>* firstPage = nullptr) {
  TFileIdentity id;
  std::vector<uint8_t> page;
  if (TAbstractFile* f = RawFile(handler)) {
    id.size = f->GetSize();
    page.resize(size_t(std::min<int64_t>(id.size, jf::kPageSize)));
    if (!page.empty() && handler->ReadAt(0, page.data(), int32_t(page.size()), true) != int32_t(page.size()))
      page.clear();
  } else {
    if (!os::FileExists(path)) return id;
    os::TOsFile file;
    if (!file.Open(path, os::TOsAccess::Read, os::TOsSharing::ReadWrite, false, false)) return id;
    id.size = file.Size();
    page.resize(size_t(std::min<int64_t>(id.size, jf::kPageSize)));
    if (!page.empty() && file.ReadAt(page.data(), int64_t(page.size()), 0) != int64_t(page.size())) page.clear();
  }
  id.crc = page.empty() ? 0 : Crc32(page.data(), page.size());
  if (firstPage != nullptr) *firstPage = std::move(page);
  return id;
}

bool IsDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The base name of one of the table's temporary tables ("NAME.~n"), or false.
bool IsReplacementBase(const std::string& base, const std::string& name) {
  const std::string prefix = base + ".~";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         IsDigits(name.substr(prefix.size()));
}

// A folder-relative file name a journal of table `base` may name: the table's backups and the
// files of its temporary tables.
bool IsOwnedFileName(const std::string& base, const std::string& name) {
  if (name.find_first_of("/\\:") != std::string::npos || name.find('\0') != std::string::npos) return false;
  for (const char* ext : kBackupExtensions)
    if (name == base + ext) return true;
  for (const char* ext : {kDataExtension, kIndexExtension, kBlobExtension, kJournalExtension}) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0 &&
        IsReplacementBase(base, name.substr(0, name.size() - n)))
      return true;
  }
  return false;
}

// Moves the new table's files over the table's own. Every step can be repeated, so an
// interrupted replacement is completed by running it again.
void CarryOutReplacement(const std::string& folder, const std::string& base, const TReplacementRecord& r,
                         uint16_t& error) {
  // A new table without any files stands for none: the replacement removes the table.
  const bool removal = std::all_of(r.newFiles.begin(), r.newFiles.end(), [](const TFileIdentity& f) { return f.size < 0; });
  for (int i = 0; i < kJournalFileCount; ++i) {
    const std::string from = folder + r.newName + kTableExtensions[i];
    const std::string to = folder + base + kTableExtensions[i];
    if (os::FileExists(from)) {
      if (!os::ReplaceFile(from, to) && error == 0) error = MapOSError();
    } else if ((removal || (i == kJournalBlobFile && !r.newHasBlobFile)) && os::FileExists(to)) {
      // The new table has no BLOB fields: the old BLOB file goes (or every file, for a removal).
      if (!os::DeleteFile(to) && error == 0) error = MapOSError();
    }
  }
  const std::string newJournal = folder + r.newName + kJournalExtension;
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
  enum class THeader { kTorn, kOldFormat, kForeign, kSound } header = THeader::kTorn;
  std::string tableName;
  std::array<int64_t, kJournalFileCount> lengths{-1, -1, -1};
  std::array<TFileIdentity, kJournalFileCount> identity{};
  std::vector<std::string> madeFiles;  // folder-relative
  bool hasReplacement = false;
  TReplacementRecord replacement;
  bool hasRename = false;
  std::string renameTarget;  // the new table name, folder-relative, no extension
  int otherRecords = 0;      // records of saved bytes or made files
  // Why the journal cannot be applied ("" when it can, as far as its records go).
  std::string refusal;
  // Per file: the saved ranges [begin, end), and the first page as the saved bytes make it.
  std::array<std::vector<std::pair<int64_t, int64_t>>, kJournalFileCount> saved;
  std::array<std::vector<uint8_t>, kJournalFileCount> firstPage;
  std::array<std::vector<bool>, kJournalFileCount> firstPageSaved;
};

// Reads a journal from the start. With `apply`, every sound record of saved bytes is put back
// through `files` at once; without it the records are only checked (and the first pages
// gathered). Stops at the first torn or damaged record.
TJournalContents ReadJournal(os::TOsFile& file, const std::array<TFileHandler*, kJournalFileCount>& files,
                             const std::string& base, bool apply, uint16_t& error,
                             const std::array<std::vector<uint8_t>, kJournalFileCount>* currentFirstPages = nullptr) {
  TJournalContents contents;
  uint8_t header[jf::kHeaderSize];
  const int64_t have = file.ReadAt(header, jf::kHeaderSize, 0);
  if (have >= int64_t(sizeof jf::kOldMagic) &&
      std::memcmp(header + jf::kMagicOffset, jf::kOldMagic, sizeof jf::kOldMagic) == 0) {
    contents.header = TJournalContents::THeader::kOldFormat;
    contents.refusal = "an older journal format, which cannot show that it belongs to this table";
    return contents;
  }
  if (have != jf::kHeaderSize) return contents;  // torn as it was made
  if (std::memcmp(header + jf::kMagicOffset, jf::kMagic, sizeof jf::kMagic) != 0) {
    // A whole header that is all zero was torn by a power cut; anything else is not a journal.
    if (std::any_of(header, header + jf::kHeaderSize, [](uint8_t b) { return b != 0; })) {
      contents.header = TJournalContents::THeader::kForeign;
      contents.refusal = "not a journal";
    }
    return contents;
  }
  if (le::U32(header + jf::kHeaderCrcOffset) != Crc32(header, jf::kHeaderCrcOffset)) return contents;
  contents.header = TJournalContents::THeader::kSound;
  if (le::U32(header + jf::kVersionOffset) != jf::kVersion || le::U32(header + jf::kPageSizeOffset) != jf::kPageSize) {
    contents.refusal = "an unknown journal version";
    return contents;
  }
  const uint16_t nameLength = le::U16(header + jf::kNameLengthOffset);
  if (nameLength == 0 || nameLength > jf::kMaxName) {
    contents.refusal = "no table name";
    return contents;
  }
  contents.tableName.assign(reinterpret_cast<const char*>(header + jf::kNameOffset), nameLength);
  if (contents.tableName != base) {
    contents.refusal = "it belongs to the table '" + contents.tableName + "'";
    return contents;
  }
  for (int i = 0; i < kJournalFileCount; ++i) {
    contents.lengths[size_t(i)] = le::I64(header + jf::kLengthsOffset + 8 * i);
    contents.identity[size_t(i)].size = le::I64(header + jf::kIdentitySizesOffset + 8 * i);
    contents.identity[size_t(i)].crc = le::U32(header + jf::kIdentityCrcsOffset + 4 * i);
    const int64_t length = contents.lengths[size_t(i)];
    if (length < -1 || contents.identity[size_t(i)].size < -1 ||
        (length >= 0 && length != contents.identity[size_t(i)].size)) {
      contents.refusal = "its file lengths do not agree";
      return contents;
    }
    if (currentFirstPages != nullptr && contents.identity[size_t(i)].size >= 0) {
      const size_t n = size_t(std::min<int64_t>(contents.identity[size_t(i)].size, jf::kPageSize));
      std::vector<uint8_t> page = (*currentFirstPages)[size_t(i)];
      page.resize(n, 0);
      contents.firstPage[size_t(i)] = std::move(page);
      contents.firstPageSaved[size_t(i)].assign(n, false);
    }
  }
  const uint64_t salt = uint64_t(le::I64(header + jf::kSaltOffset));
  int64_t at = jf::kHeaderSize;
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t rec[jf::kRecordHeaderSize];
    if (!ReadJournalAt(file, at, rec, jf::kRecordHeaderSize)) break;
    const uint8_t kind = rec[jf::kRecordKind];
    const int slot = rec[jf::kRecordFile];
    const uint32_t length = le::U32(rec + jf::kRecordLength);
    const int64_t offset = le::I64(rec + jf::kRecordOffset);
    if (uint64_t(le::I64(rec + jf::kRecordSalt)) != salt) break;
    if (length > std::max(jf::kMaxSavedRun, jf::kMaxNameLength * 2 + 64)) break;
    payload.resize(length);
    if (length > 0 && !ReadJournalAt(file, at + jf::kRecordHeaderSize, payload.data(), length)) break;
    if (le::U32(rec + jf::kRecordCrc) != RecordCrc(rec, payload.data(), length)) break;
    at += jf::kRecordHeaderSize + length;
    if (kind == jf::kSavedBytes) {
      // Saved bytes lie inside the file as it was at the flush point, nowhere else.
      if (slot >= kJournalFileCount || offset < 0 || length == 0 || length > jf::kMaxSavedRun ||
          contents.lengths[size_t(slot)] < 0 || offset > contents.lengths[size_t(slot)] - int64_t(length)) {
        contents.refusal = "it holds bytes outside the table's files";
        return contents;
      }
      if (apply) {
        if (!WriteRaw(files[size_t(slot)], offset, payload.data(), int32_t(length)) && error == 0)
          error = DORV_WRITEERR;
        continue;
      }
      contents.saved[size_t(slot)].emplace_back(offset, offset + length);
      std::vector<uint8_t>& page = contents.firstPage[size_t(slot)];
      std::vector<bool>& pageSaved = contents.firstPageSaved[size_t(slot)];
      for (int64_t b = offset; b < std::min<int64_t>(offset + length, int64_t(page.size())); ++b) {
        // The first save of a byte holds the flush point's value.
        if (pageSaved[size_t(b)]) continue;
        page[size_t(b)] = payload[size_t(b - offset)];
        pageSaved[size_t(b)] = true;
      }
    } else if (kind == jf::kMadeFile) {
      const std::string name(payload.begin(), payload.end());
      if (!IsOwnedFileName(base, name)) {
        contents.refusal = "it names a file that is not the table's: '" + name + "'";
        return contents;
      }
      contents.madeFiles.push_back(name);
    } else if (kind == jf::kReplacement) {
      if (!DecodeReplacement(payload, contents.replacement) || !IsReplacementBase(base, contents.replacement.newName)) {
        contents.refusal = "it replaces the table with files that are not the table's";
        return contents;
      }
      contents.hasReplacement = true;
    } else if (kind == jf::kRename) {
      const uint8_t* p = payload.data();
      const std::string target = ReadName(p, payload.data() + payload.size());
      if (p != payload.data() + payload.size() || !TJournal::IsRenameTarget(base, target)) {
        contents.refusal = "it renames the table to a name that cannot be one: '" + target + "'";
        return contents;
      }
      contents.hasRename = true;
      contents.renameTarget = target;
    } else {
      break;
    }
    if (kind == jf::kSavedBytes || kind == jf::kMadeFile) ++contents.otherRecords;
    // A rename is a journal of its own: one record and nothing else.
    if (contents.hasRename && (kind != jf::kRename || contents.otherRecords > 0 || contents.hasReplacement)) {
      contents.refusal = "it mixes a rename with other changes";
      return contents;
    }
  }
  return contents;
}

bool SameDiskFile(const std::string& a, const std::string& b) {
  uint64_t deviceA = 0, inodeA = 0, deviceB = 0, inodeB = 0;
  return os::GetNativeFileIdentity(os::NativePath(a), deviceA, inodeA) &&
         os::GetNativeFileIdentity(os::NativePath(b), deviceB, inodeB) && deviceA == deviceB && inodeA == inodeB;
}

// Moves the table's files to the new name. The index and BLOB files first get the new name as a
// second link, the data file then moves in one step (after which the table is the new one), and
// the old links go. Every step can be repeated and none replaces a file.
void CarryOutRename(const std::string& folder, const std::string& base, const std::string& target,
                    TDurability durability, uint16_t& error) {
  auto from = [&](int i) { return folder + base + kTableExtensions[i]; };
  auto to = [&](int i) { return folder + target + kTableExtensions[i]; };
  auto fail = [&](uint16_t code) {
    if (error == 0) error = code ? code : DORV_WRITEERR;
  };
  // Before the data file moves, a file of the new name made meanwhile (another table created
  // there) means the rename cannot complete: it is undone, only the second names going.
  if (os::FileExists(from(kJournalDataFile))) {
    bool blocked = os::FileExists(to(kJournalDataFile));
    for (int i : {kJournalIndexFile, kJournalBlobFile})
      blocked = blocked || (os::FileExists(from(i)) && os::FileExists(to(i)) && !SameDiskFile(from(i), to(i)));
    if (blocked) {
      for (int i : {kJournalIndexFile, kJournalBlobFile})
        if (os::FileExists(from(i)) && SameDiskFile(from(i), to(i)) && !os::DeleteFile(to(i))) fail(MapOSError());
      return;
    }
  }
  for (int i : {kJournalIndexFile, kJournalBlobFile}) {
    if (!os::FileExists(from(i))) continue;
    if (os::FileExists(to(i))) {
      if (!SameDiskFile(from(i), to(i))) fail(DORV_TABLEEXISTS);
    } else if (!os::LinkFile(from(i), to(i))) {
      // A file system without links: the file moves at once (the next opener completes the rest).
      if (os::LastOSError() == os::kErrorAlreadyExists || !os::RenameFile(from(i), to(i))) fail(MapOSError());
    }
  }
  if (error != 0) return;
  if (os::FileExists(from(kJournalDataFile)) && !os::RenameFile(from(kJournalDataFile), to(kJournalDataFile))) {
    fail(os::LastOSError() == os::kErrorAlreadyExists ? DORV_TABLEEXISTS : MapOSError());
    return;
  }
  // The new names are on the disk before the old ones go.
  if (durability == TDurability::kFull && !os::SyncDirectoryOf(to(kJournalDataFile))) fail(DORV_WRITEERR);
  for (int i : {kJournalIndexFile, kJournalBlobFile})
    if (os::FileExists(from(i)) && SameDiskFile(from(i), to(i)) && !os::DeleteFile(from(i))) fail(MapOSError());
}

// Why a rename journal does not fit the files beside it, or "": each of the table's files is
// still the one recorded (and its new name, when there is one, is a second link of it), or it has
// moved; a file recorded as present is under one name at least.
std::string RenameRefusal(const std::string& folder, const std::string& base, const TJournalContents& contents) {
  for (int i = 0; i < kJournalFileCount; ++i) {
    const std::string from = folder + base + kTableExtensions[i];
    const std::string to = folder + contents.renameTarget + kTableExtensions[i];
    const TFileIdentity then = contents.identity[size_t(i)];
    const bool source = os::FileExists(from);
    const bool target = os::FileExists(to);
    bool fits;
    const bool dataMoved = !os::FileExists(folder + base + kTableExtensions[kJournalDataFile]);
    if (source && !dataMoved) {
      // Not moved yet: the file is the recorded one (a file of the new name made meanwhile only
      // undoes the rename).
      fits = IdentityOf(from) == then;
    } else if (source) {
      // A second link under the new name may have been written through since the data file moved.
      fits = target && i != kJournalDataFile && SameDiskFile(from, to);
    } else {
      fits = then.size < 0 ? !target : target;
    }
    if (!fits) return "the table's files are not the ones it renames";
  }
  return {};
}

// Merged ranges cover [begin, end).
bool Covers(std::vector<std::pair<int64_t, int64_t>> ranges, int64_t begin, int64_t end) {
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [a, b] : ranges) {
    if (a > begin) break;
    begin = std::max(begin, b);
  }
  return begin >= end;
}

// Finishes what ReadJournal found: the lengths, the made files, or the replacement.
void FinishJournal(const TJournalContents& contents, const std::array<TFileHandler*, kJournalFileCount>& files,
                   const std::string& folder, const std::string& base, uint16_t& error) {
  if (contents.header != TJournalContents::THeader::kSound) return;
  if (contents.hasRename) {
    CarryOutRename(folder, base, contents.renameTarget, TDurability::kFull, error);
    return;
  }
  if (contents.hasReplacement) {
    CarryOutReplacement(folder, base, contents.replacement, error);
  } else {
    for (int i = 0; i < kJournalFileCount; ++i) {
      const int64_t length = contents.lengths[size_t(i)];
      if (length >= 0 && !TruncateRaw(files[size_t(i)], length) && error == 0) error = DORV_WRITEERR;
    }
  }
  for (const std::string& name : contents.madeFiles) {
    const std::string path = folder + name;
    if (os::FileExists(path) && !os::DeleteFile(path) && error == 0) error = MapOSError();
  }
}

std::string StaleStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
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

void TJournal::SetPath(const std::string& path) {
  path_ = path;
  const size_t slash = path.find_last_of("/\\");
  folder_ = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t n = std::strlen(kJournalExtension);
  if (name.size() > n && SameTextNoCase(name.substr(name.size() - n), kJournalExtension))
    name.resize(name.size() - n);
  base_ = name;
}

TFileIdentity TJournal::TableFileIdentity(int slot) const {
  if (os::TOsFile* held = heldFiles_[size_t(slot)]) {
    // Read through the caller's exclusive open, which keeps a second open out.
    TFileIdentity id;
    id.size = held->Size();
    std::vector<uint8_t> page(size_t(std::min<int64_t>(id.size, jf::kPageSize)));
    if (!page.empty() && held->ReadAt(page.data(), int64_t(page.size()), 0) == int64_t(page.size()))
      id.crc = Crc32(page.data(), page.size());
    return id;
  }
  TFileHandler* h = files_[size_t(slot)] != nullptr ? files_[size_t(slot)] : readers_[size_t(slot)];
  return IdentityOf(folder_ + base_ + kTableExtensions[slot], h);
}

void TJournal::Start(bool guardFiles) {
  Reset();
  if (base_.empty() || base_.size() > size_t(jf::kMaxName)) Raise(DORV_OSEACCES);
  for (int i = 0; i < kJournalFileCount; ++i) {
    TFileHandler* h = files_[size_t(i)];
    TAbstractFile* f = guardFiles ? RawFile(h) : nullptr;
    lengths_[size_t(i)] = f != nullptr ? f->GetSize() : -1;
    // What the table's files are at the flush point identifies them to the next opener.
    identity_[size_t(i)] = TableFileIdentity(i);
    if (lengths_[size_t(i)] >= 0 && identity_[size_t(i)].size != lengths_[size_t(i)]) Raise(DORV_OSEACCES);
  }
  auto file = std::make_unique<os::TOsFile>();
  if (!file->CreateNew(path_, os::TOsSharing::ReadWrite)) {
    // Only a writer that holds the table makes a journal, and it rolled back any journal left
    // behind: one that exists now belongs to someone else.
    if (os::LastOSError() == os::kErrorFileExists) {
      os::SetLastOSError(os::kErrorSharingViolation);
      Raise(DORV_OSEACCES);
    }
    Raise(MapOSError());
  }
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
  for (int i = 0; i < kJournalFileCount; ++i) {
    le::PutI64(header + jf::kLengthsOffset + 8 * i, lengths_[size_t(i)]);
    le::PutI64(header + jf::kIdentitySizesOffset + 8 * i, identity_[size_t(i)].size);
    le::PutU32(header + jf::kIdentityCrcsOffset + 4 * i, identity_[size_t(i)].crc);
  }
  le::PutI64(header + jf::kSaltOffset, int64_t(salt_));
  le::PutU16(header + jf::kNameLengthOffset, uint16_t(base_.size()));
  std::memcpy(header + jf::kNameOffset, base_.data(), base_.size());
  le::PutU32(header + jf::kHeaderCrcOffset, Crc32(header, jf::kHeaderCrcOffset));
  if (file_->WriteAt(header, jf::kHeaderSize, 0) != jf::kHeaderSize) {
    const uint16_t code = MapOSError();
    file_->Close();
    file_.reset();
    os::DeleteFile(path_);
    Raise(code ? code : DORV_WRITEERR);
  }
  end_ = jf::kHeaderSize;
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

std::string TJournal::RelativeMadeName(const std::string& name) const {
  if (name.size() <= folder_.size() || name.compare(0, folder_.size(), folder_) != 0) return {};
  const std::string relative = name.substr(folder_.size());
  return IsOwnedFileName(base_, relative) ? relative : std::string();
}

bool TJournal::Notes(const std::string& name) const { return !RelativeMadeName(name).empty(); }

void TJournal::NoteMadeFile(const std::string& name) {
  const std::string relative = RelativeMadeName(name);
  if (relative.empty()) RaiseEngineError(DORV_OSEACCES, {.table = name});
  if (!active_) Start(true);
  AppendRecord(jf::kMadeFile, 0, 0, reinterpret_cast<const uint8_t*>(relative.data()), uint32_t(relative.size()));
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
  const TJournalContents contents = ReadJournal(*file_, files_, base_, true, error);
  if (!contents.refusal.empty()) Raise(DORV_HEADERCORRUPT);
  FinishJournal(contents, files_, folder_, base_, error);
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
  if (!IsReplacementBase(base_, replacement.newName)) RaiseEngineError(DORV_OSEACCES, {.table = replacement.newName});
  if (!active_) Start(false);
  const std::string tableBase = folder_ + base_;
  if (keepBackup) {
    for (int i = 0; i < kJournalFileCount; ++i) {
      const std::string current = tableBase + kTableExtensions[i];
      const std::string backup = tableBase + kBackupExtensions[i];
      if (!os::FileExists(current)) continue;
      if (os::FileExists(backup) && !os::DeleteFile(backup)) Raise(MapOSError());
      // A second name keeps the old file where it is until the new one replaces it.
      if (!os::LinkFile(current, backup) && !CopyDiskFile(current, backup)) Raise(MapOSError());
    }
  }
  TReplacementRecord record;
  record.newName = replacement.newName;
  for (int i = 0; i < kJournalFileCount; ++i)
    record.newFiles[size_t(i)] = IdentityOf(folder_ + replacement.newName + kTableExtensions[i]);
  record.newHasBlobFile = record.newFiles[kJournalBlobFile].size >= 0;
  const std::vector<uint8_t> payload = EncodeReplacement(record);
  AppendRecord(jf::kReplacement, 0, 0, payload.data(), uint32_t(payload.size()));
  SyncJournal();
  uint16_t error = 0;
  CarryOutReplacement(folder_, base_, record, error);
  if (error != 0) Raise(error);
  if (durability_ == TDurability::kFull && !os::SyncDirectoryOf(tableBase)) Raise(DORV_WRITEERR);
  Remove();
  Reset();
}

bool TJournal::IsRenameTarget(const std::string& base, const std::string& name) {
  return !name.empty() && name.size() <= size_t(jf::kMaxName) && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos && !SameTextNoCase(name, base);
}

void TJournal::Rename(const std::string& newName) {
  if (!IsRenameTarget(base_, newName)) RaiseEngineError(DORV_OSEACCES, {.table = newName});
  // Nothing of the new name is replaced, nor is a journal of that name left to act on files
  // that are now this table's.
  for (const char* ext : {kDataExtension, kIndexExtension, kBlobExtension, kJournalExtension})
    if (os::FileExists(folder_ + newName + ext)) RaiseEngineError(DORV_TABLEEXISTS, {.table = newName});
  Start(false);
  std::vector<uint8_t> payload;
  PutName(payload, newName);
  AppendRecord(jf::kRename, 0, 0, payload.data(), uint32_t(payload.size()));
  SyncJournal();
  uint16_t error = 0;
  CarryOutRename(folder_, base_, newName, durability_, error);
  if (error != 0) {
    // Nothing has moved when the data file has not: the journal can go. Otherwise it stays for
    // the next opener to complete.
    if (os::FileExists(folder_ + base_ + kDataExtension)) {
      for (int i : {kJournalIndexFile, kJournalBlobFile}) {
        const std::string from = folder_ + base_ + kTableExtensions[i];
        const std::string to = folder_ + newName + kTableExtensions[i];
        if (os::FileExists(from) && SameDiskFile(from, to)) os::DeleteFile(to);
      }
      Remove();
      Reset();
    } else {
      Abandon();
    }
    Raise(error);
  }
  Remove();
  Reset();
}

TJournal::TChange TJournal::LeftBehindChange(std::string* target) const {
  if (Look(path_) != TFound::kLeftBehind) return TChange::kNone;
  os::TOsFile file;
  if (!file.Open(path_, os::TOsAccess::Read, os::TOsSharing::ReadWrite, false, false)) return TChange::kNone;
  uint16_t ignored = 0;
  const TJournalContents contents = ReadJournal(file, files_, base_, false, ignored);
  if (contents.header != TJournalContents::THeader::kSound) return TChange::kNone;
  if (contents.hasRename) {
    if (target != nullptr) *target = contents.renameTarget;
    return TChange::kRename;
  }
  return contents.hasReplacement ? TChange::kReplacement : TChange::kRollback;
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

void TJournal::SetAside(os::TOsFile& file, const std::string& reason) {
  file.Close();
  std::string aside = path_ + ".stale-" + StaleStamp();
  for (int n = 2; os::FileExists(aside); ++n) aside = path_ + ".stale-" + StaleStamp() + "-" + std::to_string(n);
  if (!os::RenameFile(path_, aside)) Raise(MapOSError());
  os::SyncDirectoryOf(path_);
  RaiseEngineError(DORV_HEADERCORRUPT,
                   {.table = aside, .message = "journal not applied: " + reason + "; it was renamed to " + aside});
}

std::string TJournal::Refusal(os::TOsFile& file, bool applying) const {
  std::array<TFileIdentity, kJournalFileCount> now;
  std::array<std::vector<uint8_t>, kJournalFileCount> firstPages;
  for (int i = 0; i < kJournalFileCount; ++i)
    now[size_t(i)] = IdentityOf(folder_ + base_ + kTableExtensions[i], files_[size_t(i)], &firstPages[size_t(i)]);
  uint16_t error = 0;
  TJournalContents contents = ReadJournal(file, files_, base_, false, error, &firstPages);
  std::string refusal = contents.refusal;
  (void)error;
  if (refusal.empty() && contents.hasRename) return RenameRefusal(folder_, base_, contents);
  if (refusal.empty() && contents.header == TJournalContents::THeader::kSound) {
    for (int i = 0; i < kJournalFileCount && refusal.empty(); ++i) {
      const TFileIdentity& then = contents.identity[size_t(i)];
      const int64_t length = contents.lengths[size_t(i)];
      if (contents.hasReplacement) {
        // Each file is still the table's own, or already the new table's.
        const TFileIdentity& next = contents.replacement.newFiles[size_t(i)];
        const TFileIdentity source = IdentityOf(folder_ + contents.replacement.newName + kTableExtensions[i]);
        const bool sourceOk = source.size < 0 || (source == next && (now[size_t(i)] == then || now[size_t(i)].size < 0));
        const bool targetOk = now[size_t(i)] == then || now[size_t(i)] == next ||
                              (now[size_t(i)].size < 0 && (next.size < 0 || source == next));
        if (!sourceOk || !targetOk) refusal = "the table's files are not the ones it replaces";
      } else if (length >= 0) {
        // The file as the saved bytes make it must be the one of the flush point: as long (what
        // is missing was saved) and with the same first page.
        if ((applying && files_[size_t(i)] == nullptr) || now[size_t(i)].size < 0) {
          refusal = std::string("the table has no ") + kTableExtensions[i] + " file";
        } else if (now[size_t(i)].size < length && !Covers(contents.saved[size_t(i)], now[size_t(i)].size, length)) {
          refusal = std::string("the table's ") + kTableExtensions[i] + " file is not the one it was made for";
        } else {
          const std::vector<uint8_t>& page = contents.firstPage[size_t(i)];
          const size_t covered = std::min<size_t>(page.size(), firstPages[size_t(i)].size());
          bool whole = true;
          for (size_t b = covered; b < page.size(); ++b) whole = whole && contents.firstPageSaved[size_t(i)][b];
          if (!whole || Crc32(page.data(), page.size()) != then.crc)
            refusal = std::string("the table's ") + kTableExtensions[i] + " file is not the one it was made for";
        }
      } else if (!(now[size_t(i)] == then)) {
        // Not guarded: nothing was to change the file.
        refusal = std::string("the table's ") + kTableExtensions[i] + " file is not the one it was made for";
      }
    }
  }
  return refusal;
}

std::string TJournal::CheckLeftBehind() const {
  if (Look(path_) != TFound::kLeftBehind) return {};
  os::TOsFile file;
  if (!file.Open(path_, os::TOsAccess::Read, os::TOsSharing::ReadWrite, false, false)) return {};
  return Refusal(file, false);
}

bool TJournal::RecoverLeftBehind(bool onlyReplacement) {
  if (active_ || !os::FileExists(path_)) return false;
  os::TOsFile file;
  if (!file.Open(path_, os::TOsAccess::ReadWrite, os::TOsSharing::ReadWrite, false, false)) return false;
  if (!file.LockRegion(0, 1)) return false;  // a live writer's
  if (!file.SameFileAs(path_)) return false;  // removed meanwhile
  if (onlyReplacement) {
    uint16_t ignored = 0;
    const TJournalContents peek = ReadJournal(file, files_, base_, false, ignored);
    if (!peek.hasReplacement && !peek.hasRename) return false;
  }
  // First the whole journal is checked against the files beside it; nothing is written unless
  // it belongs to them.
  uint16_t error = 0;
  const std::string refusal = Refusal(file, true);
  if (!refusal.empty()) SetAside(file, refusal);
  const TJournalContents contents = ReadJournal(file, files_, base_, true, error);
  FinishJournal(contents, files_, folder_, base_, error);
  if (error != 0) Raise(error);
  // Whatever the setting, the restored bytes reach the disk before the journal goes.
  for (int i = 0; i < kJournalFileCount; ++i)
    if (RawFile(files_[size_t(i)]) != nullptr) files_[size_t(i)]->FlushFile();
  if (!os::DeleteFile(path_)) Raise(MapOSError());
  file.Close();
  os::SyncDirectoryOf(path_);
  return true;
}

std::vector<std::string> TJournal::StaleJournals(const std::string& tableBase) {
  std::vector<std::string> found;
  const std::string prefix = tableBase + kJournalExtension + ".stale-";
  const size_t slash = prefix.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
  const std::string start = prefix.substr(folder.size());
  os::TOsFindFile find;
  os::TOsFindData data;
  for (bool more = find.First(folder + start + "*", 0, data); more; more = find.Next(data))
    if (data.name.compare(0, start.size(), start) == 0) found.push_back(folder + data.name);
  std::sort(found.begin(), found.end());
  return found;
}

std::string ReplacementTableName(const std::string& folder, const std::string& tableName) {
  const std::string base = TableFileName(tableName, "");
  for (int n = 1;; ++n) {
    const std::string name = base + ".~" + std::to_string(n);
    bool taken = false;
    for (const char* ext : {kDataExtension, kIndexExtension, kBlobExtension, kJournalExtension})
      taken = taken || os::FileExists(folder + name + ext);
    if (!taken) return name;
  }
}

}  // namespace dorv
