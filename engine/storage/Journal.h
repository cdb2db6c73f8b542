#pragma once
// TJournal is the rollback journal of one disk table: the file NAME.JNL beside the table's data,
// index and BLOB files. Between two flush points every byte of the table files that is about to
// be overwritten for the first time is saved there first, together with the lengths the files
// had at the last flush point. A flush point writes the files and then removes the journal, so
// a journal that exists and that no writer holds describes an interrupted change: putting the
// saved bytes back and cutting the files to their lengths returns the table to the last flush
// point.
//
// The writer holds a lock on the journal's first byte while the journal lives (an
// open-file-description lock, so it is seen by other processes and by other table objects of
// this process alike, and released by the system when the writer dies). Every journal is made
// and rolled back under the table's write lock or exclusive use, so two writers never meet in
// one journal.
//
// The journal belongs to its table object and is used by that object's thread only.
//
// File format (little-endian), described byte for byte in docs/file-format.md: a 384-byte header
// that names the table (its folder-relative name) and identifies its three files as they were at
// the flush point (sizes and a checksum of their first page), then records of 32-byte headers
// and payloads. Records name files only relative to the table's folder, and only the table's own
// backups and temporary tables. A journal left behind is applied only when all of that matches
// the files beside it; one that does not (a forged one, one beside an older copy of the table, an
// older format) is renamed aside and reported.
//
// A torn journal is read soundly: a header that is short or fails its check means nothing was
// changed yet (the header is complete before the first write to a table file); the records end
// at the first one that is short or fails its check, and since a record is complete before the
// bytes it saves are overwritten, everything after it was never overwritten.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dorv {

namespace os {
class TOsFile;
}
class TFileHandler;

// How much a table's files are protected against an interruption.
enum class TDurability : uint8_t {
  kNone,     // no journal: an interrupted change may leave a damaged table
  kProcess,  // journal without syncing: safe when the process is killed
  kFull,     // journal with syncs in order: safe against a power cut as well
};
inline constexpr TDurability kDefaultDurability = TDurability::kProcess;
// "none", "process", "full".
const char* DurabilityName(TDurability durability);
// False for an unknown name (compared without regard to case).
bool ParseDurability(const std::string& text, TDurability& out);

inline constexpr const char* kJournalExtension = ".JNL";

namespace journal_format {
inline constexpr char kMagic[8] = {'D', 'o', 'r', 'v', 'J', 'n', 'l', '2'};
// The first format, which named files by absolute paths: never applied.
inline constexpr char kOldMagic[8] = {'D', 'o', 'r', 'v', 'J', 'n', 'l', '1'};
inline constexpr uint32_t kVersion = 2;
inline constexpr int kHeaderSize = 384;
inline constexpr int kMagicOffset = 0;
inline constexpr int kVersionOffset = 8;
inline constexpr int kPageSizeOffset = 12;
inline constexpr int kLengthsOffset = 16;  // three int64: guarded lengths (-1: not guarded)
inline constexpr int kSaltOffset = 40;
inline constexpr int kIdentitySizesOffset = 48;  // three int64: file sizes at the flush point (-1: absent)
inline constexpr int kIdentityCrcsOffset = 72;   // three uint32: CRC-32 of each file's first page
inline constexpr int kNameLengthOffset = 84;     // uint16
inline constexpr int kNameOffset = 86;           // the table's folder-relative name, no extension
inline constexpr int kMaxName = 255;
inline constexpr int kHeaderCrcOffset = 380;

inline constexpr int kRecordHeaderSize = 32;
inline constexpr int kRecordKind = 0;
inline constexpr int kRecordFile = 1;
inline constexpr int kRecordLength = 4;
inline constexpr int kRecordOffset = 8;
inline constexpr int kRecordSalt = 16;
inline constexpr int kRecordCrc = 24;

inline constexpr uint8_t kSavedBytes = 1;
inline constexpr uint8_t kMadeFile = 2;
inline constexpr uint8_t kReplacement = 3;
inline constexpr uint8_t kRename = 4;

inline constexpr uint32_t kPageSize = 512;
// The most bytes one record saves (a run of pages).
inline constexpr uint32_t kMaxSavedRun = 2048 * kPageSize;
// The longest file name a record carries.
inline constexpr uint32_t kMaxNameLength = 4096;
}  // namespace journal_format

// The table files by their place in the journal.
inline constexpr int kJournalDataFile = 0;
inline constexpr int kJournalIndexFile = 1;
inline constexpr int kJournalBlobFile = 2;
inline constexpr int kJournalFileCount = 3;

// A table replacement in progress: the new table's files take the place of the table's own, the
// old ones kept under the backup names when asked. The new table is one of the table's own
// temporary tables (ReplacementTableName) in the table's folder.
struct TTableReplacement {
  std::string newName;  // the new table's name in the table's folder
};

// A name for a new table that is to replace `tableName` in `folder` (a directory path with its
// trailing separator): the table's name followed by ".~" and a number, free in the folder. A
// journal may name such tables' files and nothing else beside the table's own.
std::string ReplacementTableName(const std::string& folder, const std::string& tableName);

// Size and first-page checksum of one file (size -1: the file does not exist).
struct TFileIdentity {
  int64_t size = -1;
  uint32_t crc = 0;
  bool operator==(const TFileIdentity&) const = default;
};

class TJournal {
 public:
  TJournal();
  // Closes the journal file. A journal still active stays on disk, as a killed writer's would.
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // The journal's file: the table's folder and name follow from it (NAME.JNL beside NAME.DAT).
  void SetPath(const std::string& path);
  const std::string& Path() const { return path_; }
  void SetDurability(TDurability value) { durability_ = value; }
  TDurability Durability() const { return durability_; }
  // The table file in `slot` (kJournalDataFile ...), or nullptr.
  void Attach(int slot, TFileHandler* handler) { files_[size_t(slot)] = handler; }
  // A table file that is only read, to identify it (a replacement journal's table).
  void AttachReader(int slot, TFileHandler* handler) { readers_[size_t(slot)] = handler; }

  // A table file the caller holds open (exclusively), read through it to identify it.
  void AttachHeld(int slot, os::TOsFile* file) { heldFiles_[size_t(slot)] = file; }

  // Started since the last flush point: the file exists and this object holds it.
  bool Active() const { return active_; }

  // Called before `count` bytes (`bytes`, which may be nullptr: unknown) are written at `offset`
  // of the file in `slot`; `count` 0 is a truncation there. Starts the journal when needed and
  // saves the original pages not yet saved that the write changes.
  void BeforeWrite(int slot, int64_t offset, int64_t count, const void* bytes);
  // Holding writes (full durability): between BeginBatch and EndBatch the table files' writes are
  // kept in memory (Hold) instead of being made, and EndBatch syncs the journal once before it
  // makes them, in order. Only a flush uses it: nothing reads the files meanwhile.
  void BeginBatch() { holding_ = true; }
  bool Holding() const { return holding_; }
  void Hold(int slot, int64_t offset, const void* bytes, int32_t count);
  void EndBatch();
  // Called before the whole file in `slot` is rewritten.
  void BeforeRewrite(int slot);
  // Notes a file that the change makes: a rollback deletes it. Only the table's backups and its
  // temporary tables' files can be noted (Notes); anything else raises DORV_OSEACCES.
  void NoteMadeFile(const std::string& name);
  // Whether NoteMadeFile takes the file (a full name).
  bool Notes(const std::string& name) const;
  // The flush point: with full durability the written files are synced first; then the
  // journal is removed.
  void Commit();
  // Puts the saved bytes and lengths back into the attached files and removes the journal.
  // False when the journal was not active (nothing to put back).
  bool Rollback();
  // Leaves the journal on disk as it is and lets it go, as a killed writer would (after a failed
  // flush the next opener rolls the table back).
  void Abandon();

  // Starts a journal for a table replacement: created files are noted with NoteMadeFile, the
  // replacement itself with Replace. The table's files are not attached.
  void BeginReplacement();
  // Carries out the replacement (recorded first, so that an interrupted one is completed at the
  // next open) and removes the journal.
  void Replace(const TTableReplacement& replacement, bool keepBackup);

  // Moves the table's files to `newName` (a table name in the same folder, without extension),
  // recorded first: the next opener of the table completes an interrupted move, so a kill leaves
  // the table under one name or the other. The data file moves last, in one step; the index and
  // BLOB files get their new names as second links before it and lose the old ones after it. No
  // file is ever replaced: a file of the new name that exists raises DORV_TABLEEXISTS. The
  // table's files are not attached (the caller holds them).
  void Rename(const std::string& newName);
  // Whether `newName` can be the target of Rename for the table `base`.
  static bool IsRenameTarget(const std::string& base, const std::string& newName);

  // What a journal left behind does to the table when it is dealt with.
  enum class TChange { kNone, kRollback, kReplacement, kRename };
  // Reads only; kNone when there is no sound journal. `target` gets a rename's new name.
  TChange LeftBehindChange(std::string* target = nullptr) const;

  // What a journal file on disk is to a table that is about to use it.
  enum class TFound { kNone, kHeld, kLeftBehind };
  static TFound Look(const std::string& path);
  // Rolls back a journal that no writer holds onto the attached files (opened read/write), or
  // completes the replacement it records. True when a journal was found and dealt with. A
  // journal that a live writer holds is left alone (false). A journal that does not belong to
  // the files beside it is not applied: it is renamed aside (NAME.JNL.stale-...) and
  // DORV_HEADERCORRUPT is raised with the new name as the table and the reason as the message.
  // With `onlyReplacement` only a journal that records a table replacement or a rename is dealt
  // with: the table's files may be missing in the middle of one, so it is completed before they
  // are opened.
  bool RecoverLeftBehind(bool onlyReplacement = false);
  // Why a journal left behind would not be applied to the files beside it ("" when it would be,
  // or there is none). Reads only.
  std::string CheckLeftBehind() const;
  // The journals renamed aside beside the table file `tableBase` (folder + name, no extension).
  static std::vector<std::string> StaleJournals(const std::string& tableBase);

  // Statistics of the current journal (tests and benchmarks).
  int64_t SavedBytes() const { return savedBytes_; }

 private:
  void Start(bool guardFiles);
  void AppendRecord(uint8_t kind, int slot, int64_t offset, const uint8_t* payload, uint32_t length);
  // Saves the pages over [begin, end) not saved yet that `next` (the bytes about to be written
  // there; nullptr: all of them) changes.
  void SaveRange(int slot, int64_t begin, int64_t end, const uint8_t* next);
  void SyncJournal();
  void Remove();
  void Reset();
  [[noreturn]] void Raise(uint16_t code) const;
  // The folder-relative name of a file that NoteMadeFile takes, or "".
  std::string RelativeMadeName(const std::string& name) const;
  TFileIdentity TableFileIdentity(int slot) const;
  // Why the journal in `file` does not belong to the files beside it, or "". `applying`: the
  // guarded files have to be attached.
  std::string Refusal(os::TOsFile& file, bool applying) const;
  // Renames a journal that does not belong here aside and raises the error about it.
  [[noreturn]] void SetAside(os::TOsFile& file, const std::string& reason);

  std::string path_;
  std::string folder_;  // with its trailing separator
  std::string base_;    // the table's name in the folder, no extension
  TDurability durability_ = kDefaultDurability;
  std::array<TFileHandler*, kJournalFileCount> files_{};
  std::array<TFileHandler*, kJournalFileCount> readers_{};
  std::array<os::TOsFile*, kJournalFileCount> heldFiles_{};
  std::unique_ptr<os::TOsFile> file_;
  bool active_ = false;
  bool unsynced_ = false;
  bool directoryUnsynced_ = false;  // the journal was made and its folder not yet synced
  bool holding_ = false;
  struct THeldWrite {
    int slot;
    int64_t offset;
    std::vector<uint8_t> bytes;  // empty: a truncation at offset
  };
  std::vector<THeldWrite> held_;
  uint64_t salt_ = 0;
  int64_t end_ = 0;  // journal file size
  std::array<int64_t, kJournalFileCount> lengths_{};
  std::array<TFileIdentity, kJournalFileCount> identity_{};
  std::array<bool, kJournalFileCount> written_{};
  std::array<std::vector<bool>, kJournalFileCount> saved_;  // one flag per page
  int64_t savedBytes_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> original_;
};

}  // namespace dorv
