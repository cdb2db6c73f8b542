#include "engine/storage/DataTable.h"

#include <map>
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/FileList.h"
#include "engine/storage/Journal.h"
#include "engine/storage/TableLocks.h"
#include "platform/os/OsError.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsThread.h"

namespace dorv {

namespace {

constexpr int32_t kInitialBitmapRecords = 8192;

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && SameTextNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Runs every step even when one fails; the first failure is raised at the end.
class TFirstError {
 public:
  template <typename F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!error_) error_ = std::current_exception();
    }
  }
  // Does nothing when no step failed, so it can end a sequence without a test.
  void Rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

// The table's files on disk held exclusively while they are deleted or renamed: a table that
// another process (or another table object) has open is refused with 11013 (sharing violation)
// instead of being pulled away from under it.
class TExclusiveHold {
 public:
  void Take(const std::vector<std::string>& names, const std::function<void(uint16_t)>& raise) {
    for (const std::string& name : names) {
      if (!os::FileExists(name)) continue;
      auto file = std::make_unique<os::TOsFile>();
      bool ok = file->Open(name, os::TOsAccess::ReadWrite, os::TOsSharing::Exclusive, false, false);
      // A file with the read-only attribute: a read-only exclusive open still keeps writers out.
      if (!ok && os::LastOSError() == os::kErrorAccessDenied)
        ok = file->Open(name, os::TOsAccess::Read, os::TOsSharing::Exclusive, false, false);
      if (!ok) {
        const int error = os::LastOSError();
        const uint16_t code = MapOSError();
        files_.clear();
        os::SetLastOSError(error);
        raise(code);
      }
      files_.push_back(std::move(file));
      byName_[name] = files_.back().get();
    }
  }
  // The held file of that name, or nullptr.
  os::TOsFile* FileOf(const std::string& name) const {
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }

 private:
  std::vector<std::unique_ptr<os::TOsFile>> files_;
  std::map<std::string, os::TOsFile*> byName_;
};

}  // namespace

std::string TableFileName(const std::string& tableName, const char* extension) {
  const std::string name = TrimText(tableName);
  // A name that already carries the data extension loses it first, in any case of letters, so both
  // spellings lead to the same files. The fixed 4 relies on kDataExtension being four characters
  // long.
  if (EndsWithNoCase(name, kDataExtension)) return name.substr(0, name.size() - 4) + extension;
  return name + extension;
}

TDataTable::TDataTable(TDataDirectory* directory, const std::string& name)
    : directory_(directory),
      name_(ShortString(name)),
      dataFile_(this),
      indexFile_(this),
      blobFile_(*this) {
  // These are starting sizes; Cover enlarges a bitmap before a higher record number is set in it.
  lockedRecords_.SetSize(kInitialBitmapRecords);
  pendingRecords_.SetSize(kInitialBitmapRecords);
  deferredUnlocks_.SetSize(kInitialBitmapRecords);
}

TDataTable::~TDataTable() {
  try {
    CloseFiles();
  } catch (...) {
    // A destructor reports nothing; the files are closed as far as possible.
  }
}

TDataSession* TDataTable::Session() const { return directory_ ? directory_->Session() : nullptr; }

std::string TDataTable::TableName() const { return name_; }

// Callers count on this not returning. In DropLeftBehindJournal, for one, the held case would
// otherwise run on into the deletion.
void TDataTable::Raise(uint16_t code) const {
  RaiseEngineError(code, {.database = directory_ ? directory_->GetLocationName() : std::string(),
                          .table = name_});
}

// --- lifecycle ---------------------------------------------------------------------------------

void TDataTable::SetFileNames() {
  // The blob handler gets its name even when the table has no blob fields, because DeleteFiles and
  // RenameFiles look for that file without asking for the fields.
  const std::string path = directory_ ? directory_->DirectoryPath() : std::string();
  auto setup = [&](TFileHandler& h, const char* extension) {
    h.SetFileName(path + TableFileName(name_, extension));
    h.SetInMemory(inMemory_);
    h.SetExclusive(exclusive_);
    h.SetTemporary(temporary_);
  };
  setup(dataFile_, kDataExtension);
  setup(indexFile_, kIndexExtension);
  setup(blobFile_, kBlobExtension);
  journal_.SetPath(path + TableFileName(name_, kJournalExtension));
}

void TDataTable::OpenIndexFile() {
  try {
    indexFile_.Open();
  } catch (const EDorvEngineError& e) {
    // Just a missing file is made good here; other errors reach the caller. The new file is closed
    // and opened again so that it passes through the same Open as an existing one, and the flag
    // tells VerifyStructure that its header has nothing to compare.
    if (e.ErrorCode != DORV_OSENOENT) throw;
    // A missing index file is recreated empty; the cursor rebuilds what it needs.
    indexFile_.CreateFile();
    indexFile_.WriteHeader(true);
    indexFile_.Close();
    indexFile_.Open();
    indexFileRecreated_ = true;
  }
}

void TDataTable::OpenFiles() {
  // The data file goes first because the blob file's block size is taken from it and has to be set
  // before the blob file opens.
  dataFile_.Open();
  OpenIndexFile();
  if (HasBlobFields()) {
    blobFile_.SetBlockSize(dataFile_.BlobBlockSize());
    blobFile_.Open();
  }
  // One read-only file makes the whole table read-only. The attribute is kept apart as well, since
  // TransactionLock tests it and not readOnly_.
  readOnly_ = dataFile_.ReadOnly() || indexFile_.ReadOnly() || (HasBlobFields() && blobFile_.ReadOnly());
  readOnlyAttribute_ = dataFile_.ReadOnlyAttribute() || indexFile_.ReadOnlyAttribute() ||
                       (HasBlobFields() && blobFile_.ReadOnlyAttribute());
  if (readOnlyAttribute_) readOnly_ = true;
}

void TDataTable::Open() {
  ++openCount_;
  if (opened_) return;
  indexFileRecreated_ = false;
  opened_ = true;
  SetFileNames();
  try {
    // A replacement that a killed writer left half done is completed first: until then the table's
    // files may be missing (and a missing index file would be recreated empty).
    if (!inMemory_ && !temporary_ && TJournal::Look(journal_.Path()) == TJournal::TFound::kLeftBehind) {
      TJournal pending;
      pending.SetPath(journal_.Path());
      pending.RecoverLeftBehind(true);
    }
    OpenFiles();
    ClearLockState();
    AttachJournal();
    if (RecoverJournal()) {
      // The files are back at the last flush point: everything is read again.
      CloseFiles();
      indexFileRecreated_ = false;
      OpenFiles();
      AttachJournal();
    }
  } catch (...) {
    try {
      CloseFiles();
    } catch (...) {
    }
    opened_ = false;
    --openCount_;
    indexFileRecreated_ = false;
    throw;
  }
  ClearLockState();
}

void TDataTable::AttachJournal() {
  TDataSession* session = Session();
  durability_ = session ? session->Durability() : kDefaultDurability;
  // Needs readOnly_ as OpenFiles has just set it. A writable table attaches its files even with
  // kNone, because RecoverJournal does not look at the durability and may still find an old
  // journal; the handlers themselves are given the journal only when the table is journalled.
  const bool writable = !inMemory_ && !temporary_ && !readOnly_;
  journalled_ = writable && durability_ != TDurability::kNone;
  journal_.SetDurability(durability_);
  TFileHandler* files[kJournalFileCount] = {&dataFile_, &indexFile_, &blobFile_};
  for (int i = 0; i < kJournalFileCount; ++i) {
    journal_.Attach(i, writable ? files[i] : nullptr);
    files[i]->SetJournal(journalled_ ? &journal_ : nullptr, i);
  }
}

bool TDataTable::RecoverJournal() {
  // An active journal is this object's own, not one left behind. The result is true only after a
  // rollback, which tells Open to read the files again.
  if (inMemory_ || temporary_ || readOnly_ || journal_.Active()) return false;
  if (TJournal::Look(journal_.Path()) != TJournal::TFound::kLeftBehind) return false;
  if (SkipsLocking() || writeLocked_) return journal_.RecoverLeftBehind();
  // Another writer may be at work: the journal is rolled back under the table's write lock.
  const bool dataLock = !transactionLocked_;
  // Locks are taken in the order data, index, blob, as in BeginWrite; two writers with different
  // orders could wait for each other. The two flags record how far this got, so a timeout halfway
  // gives back just what was taken, in reverse order, before the error is raised.
  if (dataLock && !DataWriteLock(dataFile_)) Raise(DORV_LOCKTIMEOUT);
  bool indexLocked = false;
  bool blobLocked = false;
  TFirstError errors;
  bool recovered = false;
  errors.Run([&] {
    if (!RangeWriteLock(indexFile_)) Raise(DORV_LOCKTIMEOUT);
    indexLocked = true;
    if (HasBlobFields() && blobFile_.Opened()) {
      if (!RangeWriteLock(blobFile_)) Raise(DORV_LOCKTIMEOUT);
      blobLocked = true;
    }
    recovered = journal_.RecoverLeftBehind();
  });
  if (blobLocked) RangeWriteUnlock(blobFile_);
  if (indexLocked) RangeWriteUnlock(indexFile_);
  if (dataLock) DataWriteUnlock(dataFile_);
  errors.Rethrow();
  return recovered;
}

void TDataTable::BeginWriteUnit() {
  // Units nest, and the outermost takes the write lock unless one is held already.
  // unitWriteLocked_ remembers that the end of the unit has to give it back. The depth rises after
  // BeginWrite, so a lock timeout leaves no unit open.
  if (writeUnitDepth_ == 0 && !SkipsLocking() && !writeLocked_) {
    BeginWrite();
    unitWriteLocked_ = true;
  }
  ++writeUnitDepth_;
}

void TDataTable::CommitWriteUnit() {
  if (writeUnitDepth_ == 0) return;
  // At depth 2 the first commit lowers the depth to 1 and returns; the second reaches 0 and
  // flushes. The depth has to be 0 before FlushBuffers runs, because FlushBuffers ends the journal
  // at that depth alone.
  if (--writeUnitDepth_ > 0) return;
  TFirstError errors;
  errors.Run([&] { FlushBuffers(); });
  // The lock is given back even after a failed flush. If the journal is still active and no
  // transaction is open, EndWrite tries the flush once more and rolls back when that fails too.
  if (unitWriteLocked_) {
    unitWriteLocked_ = false;
    errors.Run([&] { EndWrite(); });
  }
  errors.Rethrow();
}

bool TDataTable::RollbackWriteUnit() {
  if (writeUnitDepth_ == 0) return false;
  // Without a journal there are no originals to go back to, so the unit is committed instead.
  // Setting the depth to 1 makes that one call finish it however deep it was nested, and false
  // tells the caller that the writes stayed.
  if (!journalled_) {
    writeUnitDepth_ = 1;
    CommitWriteUnit();
    return false;
  }
  // A rollback ends every nested level at once: later commits of the outer levels find depth 0 and
  // return.
  writeUnitDepth_ = 0;
  TFirstError errors;
  errors.Run([&] {
    // The caches are emptied before the rollback so that none of the unit's changes can reach the
    // restored files. Headers are read in the second pass, when the files hold their old content
    // again; reading them in the first would bring back the unit's values.
    DiscardBuffers(false, false);
    journal_.Rollback();
    DiscardBuffers(true, true);
    dataFile_.ReadDescriptors();
  });
  if (unitWriteLocked_) {
    unitWriteLocked_ = false;
    errors.Run([&] { EndWrite(); });
  }
  errors.Rethrow();
  return true;
}

void TDataTable::NoteMadeFile(const std::string& name) {
  if (journalled_) journal_.NoteMadeFile(name);
}

void TDataTable::FlushAtBracketEnd() {
  // In a write unit or a transaction the flush is left to the commit. Otherwise it has to happen
  // now, while EndWrite still holds the locks, so that others find the files at a flush point.
  if (!journal_.Active() || writeUnitDepth_ > 0 || inTransaction_ || transactionLocked_) return;
  try {
    FlushBuffers();
  } catch (...) {
    // What this bracket wrote goes: the table stays at its last flush point for everyone.
    try {
      DiscardBuffers(false, false);
      journal_.Rollback();
      DiscardBuffers(true, true);
    } catch (...) {
      // When even the rollback fails, the journal is given up by this object but stays for the
      // next opener, as in Close.
      journal_.Abandon();
    }
    throw;
  }
}

// Resets the flags and tokens without releasing a lock, so it belongs after the unlocks have run
// or on newly opened files. The record bitmaps are not touched.
void TDataTable::ClearLockState() {
  readLocked_ = queryReadLocked_ = writeLocked_ = transactionLocked_ = false;
  readLocksSuspended_ = false;
  blobWriteTaken_ = false;
  readTokens_ = {};
  queryTokens_ = {};
}

void TDataTable::CloseFiles() {
  TFirstError errors;
  errors.Run([&] { indexFile_.Close(); });
  errors.Run([&] { ReleaseTemporaryStorage(); });
  errors.Run([&] { blobFile_.Close(); });
  errors.Run([&] { dataFile_.Close(); });
  errors.Rethrow();
}

void TDataTable::Close(bool discardTemporary) {
  if (!opened_) return;
  if (openCount_ > 0) --openCount_;
  // The files stay open, and the locks stay held, as long as Held() is true after the count was
  // lowered.
  if (Held()) return;
  TFirstError errors;
  // An exclusive table writes its caches now, while the files are still open. A temporary one
  // closed with discardTemporary drops them instead.
  if (exclusive_ && !readOnly_) {
    if (temporary_ && discardTemporary)
      errors.Run([&] { DiscardBuffers(false, false); });
    else
      errors.Run([&] { FlushBuffers(); });
  }
  errors.Run([&] { UnlockAllRecords(false); });
  pendingRecords_.SetSize(kInitialBitmapRecords);
  pendingRecords_.ClearAll();
  errors.Run([&] { EndQueryRead(); });
  errors.Run([&] { EndRead(); });
  // This has to come before TransactionUnlock. EndWrite leaves the data lock alone while
  // transactionLocked_ is set; in the other order the flag would be down already and the data lock
  // would be released twice. Brackets that are not open return at once.
  errors.Run([&] { EndWrite(); });
  errors.Run([&] { TransactionUnlock(); });
  ClearLockState();
  errors.Run([&] { CloseFiles(); });
  // A journal that no flush point ended (a failed flush) stays for the next opener to roll back.
  if (journal_.Active()) journal_.Abandon();
  writeUnitDepth_ = 0;
  unitWriteLocked_ = false;
  indexFileRecreated_ = false;
  writtenSinceOpen_ = false;
  opened_ = false;
  errors.Rethrow();
}

void TDataTable::CreateStructure(const TTableStructure& structure) {
  ++openCount_;
  opened_ = true;
  SetFileNames();
  try {
    // New files under the name: a journal left there belongs to files that are gone.
    if (!inMemory_) DropLeftBehindJournal();
    dataFile_.PrepareStructure(structure);
    {
      // The index rules run before any file exists, so a refused definition leaves no files.
      TIndexDescriptors check;
      check.SetPrimaryIndex(structure.primaryIndex, dataFile_.FieldDescs(), name_);
      for (const TIndexDesc& index : structure.secondaryIndexes) check.AddIndex(index, dataFile_.FieldDescs(), name_);
    }
    dataFile_.CreateFile();
    indexFile_.CreateFile();
    // Starts from the header of the new index file and not from an empty set, because the text
    // index descriptor completed below is read from there.
    TIndexDescriptors descriptors = IndexDescriptors();
    const std::vector<TFieldDesc>& fields = dataFile_.FieldDescs();
    descriptors.SetPrimaryIndex(structure.primaryIndex, fields, name_);
    for (const TIndexDesc& index : structure.secondaryIndexes) descriptors.AddIndex(index, fields, name_);
    // The full-text index keeps its reserved name, key length and compression; only its fields are
    // defined.
    TIndexDesc text = descriptors.GetIndexDesc(kTextIndex);
    std::vector<int16_t> textFields;
    for (int i = 0; i < structure.textIndex.KeyFieldCount(); ++i) textFields.push_back(structure.textIndex.KeyField(i));
    text.SetKeyFields(textFields);
    SetTextIndexLayout(text);
    descriptors.SetIndexDesc(kTextIndex, text);
    StoreIndexDescriptors(descriptors);
    if (HasBlobFields()) {
      blobFile_.SetBlockSize(structure.blobBlockSize);
      blobFile_.CreateFile();
    }
  } catch (...) {
    try {
      CloseFiles();
    } catch (...) {
    }
    opened_ = false;
    --openCount_;
    throw;
  }
  readOnly_ = readOnlyAttribute_ = false;
  ClearLockState();
}

void TDataTable::DeleteFiles() {
  SetFileNames();
  // A rename or replacement that a killed writer began is completed first: the files it moves
  // are then the ones that go (or are no longer this table's).
  if (!inMemory_ && TJournal::Look(journal_.Path()) == TJournal::TFound::kLeftBehind) {
    TJournal pending;
    pending.SetPath(journal_.Path());
    pending.RecoverLeftBehind(true);
  }
  TFileList& list = TFileList::Global();
  for (TFileHandler* h : {static_cast<TFileHandler*>(&dataFile_), static_cast<TFileHandler*>(&indexFile_)}) {
    if (!list.SharedFileExists(h->FileName(), inMemory_)) Raise(DORV_OSENOENT);
  }
  TExclusiveHold hold;
  const auto holdFiles = [&] {
    hold.Take({dataFile_.FileName(), indexFile_.FileName(), blobFile_.FileName()}, [this](uint16_t c) { Raise(c); });
  };
  if (!inMemory_) {
    // A journal left behind belongs to the files that go.
    DropLeftBehindJournal();
    TDataSession* session = Session();
    const TDurability durability = session ? session->Durability() : kDefaultDurability;
    if (!temporary_ && durability != TDurability::kNone) {
      // The files go in one recorded step, a replacement by a new table without files: a kill
      // leaves the table or nothing, and the next opener finishes what was begun.
      TJournal removal;
      removal.SetPath(journal_.Path());
      removal.SetDurability(durability);
      removal.BeginReplacement();
      try {
        holdFiles();
        const std::string path = directory_ ? directory_->DirectoryPath() : std::string();
        removal.Replace({ReplacementTableName(path, name_)}, false);
      } catch (...) {
        try {
          removal.Rollback();
        } catch (...) {
        }
        throw;
      }
      return;
    }
    holdFiles();
  }
  dataFile_.DeleteFile();
  indexFile_.DeleteFile();
  if (list.SharedFileExists(blobFile_.FileName(), inMemory_)) blobFile_.DeleteFile();
}

void TDataTable::DropLeftBehindJournal() {
  switch (TJournal::Look(journal_.Path())) {
    case TJournal::TFound::kNone: return;
    case TJournal::TFound::kHeld:
      // A live writer's: the table is in use elsewhere, which a caller may wait out.
      os::SetLastOSError(os::kErrorSharingViolation);
      Raise(DORV_OSEACCES);
    case TJournal::TFound::kLeftBehind:
      if (!os::DeleteFile(journal_.Path())) Raise(MapOSError());
      return;
  }
}

void TDataTable::RenameFiles(const std::string& newName, bool toBackup) {
  SetFileNames();
  const std::string path = directory_ ? directory_->DirectoryPath() : std::string();
  const bool keepAsGiven = inMemory_ || newName.find(':') != std::string::npos || newName.find('\\') != std::string::npos;
  const std::string base = keepAsGiven ? newName : path + newName;
  struct TPlan {
    TFileHandler* handler;
    const char* extension;
    const char* backupExtension;
  } plans[] = {{&dataFile_, kDataExtension, kDataBackupExtension},
               {&indexFile_, kIndexExtension, kIndexBackupExtension},
               {&blobFile_, kBlobExtension, kBlobBackupExtension}};
  TFileList& list = TFileList::Global();
  // A journal left behind names the table by its name: it is rolled back before the name
  // changes (a backup keeps none).
  if (!inMemory_) {
    const TJournal::TFound found = TJournal::Look(journal_.Path());
    if (found == TJournal::TFound::kHeld) {
      os::SetLastOSError(os::kErrorSharingViolation);
      Raise(DORV_OSEACCES);
    }
    if (found == TJournal::TFound::kLeftBehind) {
      if (toBackup) {
        DropLeftBehindJournal();
      } else if (!opened_) {
        const bool wasExclusive = exclusive_;
        exclusive_ = true;
        try {
          Open();
          Close(false);
        } catch (...) {
          exclusive_ = wasExclusive;
          throw;
        }
        exclusive_ = wasExclusive;
        SetFileNames();
      }
    }
  }
  TExclusiveHold hold;
  if (!inMemory_)
    hold.Take({dataFile_.FileName(), indexFile_.FileName(), blobFile_.FileName()}, [this](uint16_t c) { Raise(c); });
  TDataSession* session = Session();
  const TDurability durability = session ? session->Durability() : kDefaultDurability;
  const std::string target = TableFileName(newName, "");
  if (!inMemory_ && !temporary_ && !toBackup && !keepAsGiven && durability != TDurability::kNone &&
      target.find('/') == std::string::npos && !SameTextNoCase(target, TableFileName(name_, ""))) {
    // A recorded move: a kill leaves the table under the old name or the new one, and the next
    // opener of the old name completes what was begun.
    if (!list.SharedFileExists(dataFile_.FileName(), false)) Raise(DORV_OSENOENT);
    TJournal move;
    move.SetPath(journal_.Path());
    move.SetDurability(durability);
    move.AttachHeld(kJournalDataFile, hold.FileOf(dataFile_.FileName()));
    move.AttachHeld(kJournalIndexFile, hold.FileOf(indexFile_.FileName()));
    move.AttachHeld(kJournalBlobFile, hold.FileOf(blobFile_.FileName()));
    move.Rename(target);
    return;
  }
  for (const TPlan& plan : plans) {
    if (!list.SharedFileExists(plan.handler->FileName(), inMemory_)) continue;
    const std::string target = TableFileName(base, toBackup ? plan.backupExtension : plan.extension);
    if (toBackup && !inMemory_ && os::FileExists(target)) {
      if (!os::DeleteFile(target)) Raise(MapOSError());
    }
    plan.handler->RenameFile(target);
  }
}

void TDataTable::EmptyTable() {
  dataFile_.TruncateToHeader();
  indexFile_.TruncateToHeader();
  if (HasBlobFields() && blobFile_.Opened()) blobFile_.TruncateToHeader();
  // The caches still describe the records that were just cut off. Left in place, they would serve
  // those records again or write them back behind the header.
  dataFile_.DropCache();
  indexFile_.DropPages(false);
  if (HasBlobFields()) blobFile_.DropCache();
  writtenSinceOpen_ = true;
}

void TDataTable::BackupIndexFile() {
  // Cached pages have to be on file before the copy is made. In an open transaction this call
  // writes nothing, because FlushBuffers then just marks the headers.
  FlushBuffers();
  const std::string path = directory_ ? directory_->DirectoryPath() : std::string();
  indexFile_.CopyToFile(path + TableFileName(name_, kIndexBackupExtension), 0, nullptr, nullptr);
}

void TDataTable::RestoreIndexFile(bool skipCopy, bool deleteBackup) {
  const std::string path = directory_ ? directory_->DirectoryPath() : std::string();
  const std::string backup = path + TableFileName(name_, kIndexBackupExtension);
  if (!skipCopy) {
    indexFile_.CopyFromFile(backup, 0, nullptr, nullptr);
    // Pages cached before the copy belong to the replaced content, so they go before the new
    // header is read.
    indexFile_.DropPages(false);
    indexFile_.RereadHeader();
  }
  if (deleteBackup && !inMemory_ && os::FileExists(backup)) {
    if (!os::DeleteFile(backup)) Raise(MapOSError());
  }
  if (deleteBackup && inMemory_ && TFileList::Global().SharedFileExists(backup, true))
    TFileList::Global().DeleteSharedFile(backup, true);
}

// --- structure ----------------------------------------------------------------------------------

void TDataTable::VerifyStructure() {
  TIndexHeaderInfo info;
  const TIndexHeaderInfo* index = nullptr;
  if (!indexFileRecreated_) {
    info = TIndexHeaderInfo::Decode(indexFile_.HeaderImage());
    index = &info;
  }
  dataFile_.VerifyStructure(index, [](int16_t language, int16_t sort) {
    return IsLanguageInstalled(static_cast<uint16_t>(language), static_cast<uint16_t>(sort));
  });
  if (HasBlobFields() && blobFile_.Opened()) blobFile_.VerifyBlobHeader();
  // The live count counts slots: the cursors size their work by it.
  if (index != nullptr &&
      (indexFile_.LiveRecordCount() < 0 || indexFile_.LiveRecordCount() > dataFile_.RecordSlotCount()))
    Raise(DORV_HEADERCORRUPT);
}

TIndexDescriptors TDataTable::IndexDescriptors() const {
  TIndexDescriptors d;
  d.Decode(indexFile_.HeaderImage());
  return d;
}

// Encodes into a copy of the header and hands over just the descriptors, the index count and the
// no-reuse setting through the setters; other parts of the copy are not stored. Descriptor 2, for
// example, starts at kDescriptors + 2 * kSize. The editing methods below all decode, change and
// store, so a changed copy has no effect until it gets here.
void TDataTable::StoreIndexDescriptors(const TIndexDescriptors& descriptors) {
  std::array<uint8_t, index_header::kSize> image;
  std::copy(indexFile_.HeaderImage(), indexFile_.HeaderImage() + index_header::kSize,
            image.begin());
  descriptors.Encode(image.data());
  for (int i = 0; i < kIndexDescCount; ++i)
    indexFile_.SetDescriptor(i, image.data() + index_header::kDescriptors + i * index_desc::kSize);
  indexFile_.SetIndexCount(descriptors.IndexCount());
  indexFile_.SetNoReuse(descriptors.NoReuse());
}

void TDataTable::SetIndexDesc(int n, const TIndexDesc& desc) {
  TIndexDescriptors d = IndexDescriptors();
  d.SetIndexDesc(n, desc);
  StoreIndexDescriptors(d);
}

void TDataTable::SetPrimaryIndex(const TIndexDesc& desc) {
  TIndexDescriptors d = IndexDescriptors();
  d.SetPrimaryIndex(desc, dataFile_.FieldDescs(), name_);
  StoreIndexDescriptors(d);
}

int TDataTable::AddIndex(const TIndexDesc& desc) {
  TIndexDescriptors d = IndexDescriptors();
  // The rules are applied to the decoded copy. A refused definition throws before the store, and
  // the index file keeps its old descriptors.
  const int n = d.AddIndex(desc, dataFile_.FieldDescs(), name_);
  StoreIndexDescriptors(d);
  return n;
}

void TDataTable::RemoveIndex(int n, bool shift) {
  // Cached pages are filed by index number: the index file writes back and drops the pages of
  // the indexes that move down before it moves their descriptors.
  if (shift && n >= 1 && n <= IndexCount()) {
    indexFile_.RemoveIndex(n, true);
    return;
  }
  // Reached without a shift, or with a number outside 1 to IndexCount(). No pages are moved here,
  // just descriptors edited.
  TIndexDescriptors d = IndexDescriptors();
  d.RemoveIndex(n, shift);
  StoreIndexDescriptors(d);
}

void TDataTable::RenameIndexDesc(int n, const TIndexDesc& desc) {
  TIndexDescriptors d = IndexDescriptors();
  d.RenameIndexDesc(n, desc);
  StoreIndexDescriptors(d);
}

// --- locks ---------------------------------------------------------------------------------------

bool TDataTable::TakeReadLocks(TReadTokens& tokens) {
  if (SkipsLocking()) return false;
  // An open bracket or transaction lock already covers the read. Returning false keeps the new
  // bracket's flag down, so a read inside a write bracket ends without unlocking anything.
  // Brackets of one kind are not counted, though: after two BeginRead calls the first EndRead
  // gives the locks back.
  if (queryReadLocked_ || transactionLocked_ || writeLocked_ || readLocked_) return false;
  AcquireReadLocks(tokens);
  return true;
}

void TDataTable::AcquireReadLocks(TReadTokens& tokens) {
  // Readers lock the index file and, when open, the blob file; the data file gets no read lock
  // here.
  if (!RangeReadLock(indexFile_, tokens.index)) Raise(DORV_LOCKTIMEOUT);
  tokens.blobTaken = false;
  if (HasBlobFields() && blobFile_.Opened()) {
    if (!RangeReadLock(blobFile_, tokens.blob)) {
      // The index read lock is given back so that a failed bracket holds nothing.
      RangeReadUnlock(indexFile_, tokens.index);
      Raise(DORV_LOCKTIMEOUT);
    }
    tokens.blobTaken = true;
  }
}

void TDataTable::SuspendReadLocks() {
  // The bracket flags stay up as a note of what ResumeReadLocks has to take again. If a read
  // bracket ends in the meantime, EndReadWith just lowers its flag, since the tokens have been
  // given back already.
  if (!readLocked_ && !queryReadLocked_) return;
  // The write range covers every read byte, this object's own included: a lock without an owner
  // would refuse this object's own write lock. The read locks are given back while writing.
  if (readLocked_) ReleaseReadLocks(readTokens_);
  if (queryReadLocked_) ReleaseReadLocks(queryTokens_);
  readLocksSuspended_ = true;
}

void TDataTable::ResumeReadLocks() {
  if (!readLocksSuspended_) return;
  readLocksSuspended_ = false;
  auto resume = [&](bool& bracket, TReadTokens& tokens) {
    if (!bracket) return;
    // The flag is down while the locks are taken. If that fails the bracket counts as closed, and
    // a later EndRead does not try to release locks it does not have.
    bracket = false;
    AcquireReadLocks(tokens);
    bracket = true;
  };
  TFirstError errors;
  errors.Run([&] { resume(readLocked_, readTokens_); });
  errors.Run([&] { resume(queryReadLocked_, queryTokens_); });
  errors.Rethrow();
}

void TDataTable::ReleaseReadLocks(TReadTokens& tokens) {
  bool ok = true;
  // The unlock stands left of `&&`, so it runs even when an earlier one failed. The error is
  // raised after both files were tried.
  if (tokens.blobTaken) ok = RangeReadUnlock(blobFile_, tokens.blob) && ok;
  tokens.blobTaken = false;
  ok = RangeReadUnlock(indexFile_, tokens.index) && ok;
  if (!ok) Raise(DORV_UNLOCKFAILED);
}

bool TDataTable::BeginReadWith(bool& locked, TReadTokens& tokens) {
  if (!TakeReadLocks(tokens)) return false;
  locked = true;
  // The headers are compared under the new lock, so no writer can change them meanwhile. True
  // means that caches were dropped and the caller must find its position again; false means no
  // change, or that no lock was needed.
  return RefreshIfChanged();
}

void TDataTable::EndReadWith(bool& locked, TReadTokens& tokens) {
  if (!locked) return;
  locked = false;
  if (!readLocksSuspended_) ReleaseReadLocks(tokens);
}

bool TDataTable::BeginRead() { return BeginReadWith(readLocked_, readTokens_); }

void TDataTable::EndRead() { EndReadWith(readLocked_, readTokens_); }

bool TDataTable::BeginQueryRead() { return BeginReadWith(queryReadLocked_, queryTokens_); }

void TDataTable::EndQueryRead() { EndReadWith(queryReadLocked_, queryTokens_); }

bool TDataTable::BeginWrite() {
  if (SkipsLocking()) return false;
  if (writeLocked_) return false;
  // A transaction lock is this same data lock, so it is not taken a second time; the failure paths
  // and EndWrite then leave it to TransactionUnlock.
  const bool dataLock = !transactionLocked_;
  if (dataLock && !DataWriteLock(dataFile_)) Raise(DORV_LOCKTIMEOUT);
  // A failed attempt gives back what it took and holds the read locks again.
  auto fail = [&](bool indexTaken) {
    if (indexTaken) RangeWriteUnlock(indexFile_);
    if (dataLock) DataWriteUnlock(dataFile_);
    ResumeReadLocks();
    Raise(DORV_LOCKTIMEOUT);
  };
  try {
    // Has to come before the index write lock, which this object's own read locks would block. If
    // it throws, the data lock is all there is to give back.
    SuspendReadLocks();
  } catch (...) {
    if (dataLock) DataWriteUnlock(dataFile_);
    throw;
  }
  if (!RangeWriteLock(indexFile_)) fail(false);
  blobWriteTaken_ = false;
  if (HasBlobFields() && blobFile_.Opened()) {
    if (!RangeWriteLock(blobFile_)) fail(true);
    blobWriteTaken_ = true;
  }
  writeLocked_ = true;
  // A writer that died inside its bracket left its journal: the table goes back to its last
  // flush point before anything is read or written.
  bool recovered = false;
  if (!journal_.Active() && !readOnly_ && !inMemory_ && !temporary_) {
    try {
      recovered = TJournal::Look(journal_.Path()) == TJournal::TFound::kLeftBehind && journal_.RecoverLeftBehind();
    } catch (...) {
      // writeLocked_ is already up, so EndWrite can undo the whole bracket, the suspended read
      // locks included.
      EndWrite();
      throw;
    }
    if (recovered) DiscardBuffers(false, true);
  }
  // The transaction's data lock has kept other writers out, and the caches may hold its unwritten
  // changes, which a refresh could drop.
  if (transactionLocked_) return false;
  // After a recovery the headers have just been reread, so the comparison may find nothing. The
  // caches were dropped all the same, and the caller has to be told.
  return RefreshIfChanged() || recovered;
}

void TDataTable::EndWrite() {
  if (!writeLocked_) return;
  std::exception_ptr flushError;
  try {
    // Flushes while the locks are held. An error is kept until they are released, so a failed
    // flush does not shut out other users.
    FlushAtBracketEnd();
  } catch (...) {
    flushError = std::current_exception();
  }
  writeLocked_ = false;
  bool ok = true;
  if (blobWriteTaken_) ok = RangeWriteUnlock(blobFile_) && ok;
  blobWriteTaken_ = false;
  ok = RangeWriteUnlock(indexFile_) && ok;
  // Locks go in reverse order, the data lock last. In a transaction it stays until
  // TransactionUnlock.
  if (!transactionLocked_) ok = DataWriteUnlock(dataFile_) && ok;
  ResumeReadLocks();
  if (flushError) std::rethrow_exception(flushError);
  if (!ok) Raise(DORV_LOCKTIMEOUT);
}

void TDataTable::Cover(TRecordsBitmap& bitmap, int32_t n, int32_t slots) {
  // One slot beyond the file is covered, for the record that may be appended next: n = 10 with 20
  // slots gives 21, n = 500 with 20 slots gives 500. A larger bitmap is not made smaller.
  const int32_t needed = std::max(n, slots + 1);
  if (bitmap.RecordCount() < needed) bitmap.SetSize(needed);
}

bool TDataTable::LockRecord(int32_t n) {
  if (SkipsLocking()) return false;
  if (n == 0) Raise(DORV_RECLOCKFAILED);
  Cover(lockedRecords_, n, dataFile_.RecordSlotCount());
  Cover(deferredUnlocks_, n, dataFile_.RecordSlotCount());
  // In a transaction a locked record keeps its byte, as UnlockRecord only defers the release, so
  // the byte is not locked a second time.
  if (transactionLocked_ && lockedRecords_.GetBit(n)) return false;
  TDataSession* session = Session();
  const bool strict = session && session->StrictChangeDetection();
  const int retries = session ? session->LockRetryCount() : 15;
  const uint32_t wait = session ? session->LockWaitTime() : 100;
  bool changed = false;
  bool kept = false;
  // Without strict detection a read bracket is opened before the first try, to learn whether the
  // caller's view is stale. A bracket taken here or in the retry loop is still open on success,
  // and the caller has to end it.
  if (!strict) {
    changed = BeginRead();
    kept = true;
  }
  int failures = 0;
  while (!LockRecordByte(dataFile_, n)) {
    // The bracket is closed before the wait, so that writers, perhaps the holder of this record,
    // can go on.
    EndRead();
    // With 15 retries the failures 1 to 15 each lead to a wait and the 16th raises: 16 tries in
    // all. Zero retries means one try and no wait.
    if (++failures > retries) Raise(DORV_RECLOCKFAILED);
    os::Sleep(wait);
    // A change seen by a later bracket is reported as well: it dropped the caches, so the caller
    // has to re-position even when the first bracket saw nothing.
    const bool c = BeginRead();
    if (!kept) {
      changed = c;
      kept = true;
    } else {
      changed = changed || c;
    }
  }
  lockedRecords_.SetBit(n);
  // A new lock cancels an unlock that was still waiting for the record.
  deferredUnlocks_.ClearBit(n);
  return changed;
}

void TDataTable::UnlockRecord(int32_t n) {
  if (SkipsLocking()) return;
  // The record stays locked until the transaction ends, or until a commit that keeps it open;
  // otherwise others could lock it and change it before the changes are on file.
  if (transactionLocked_) {
    Cover(deferredUnlocks_, n, dataFile_.RecordSlotCount());
    deferredUnlocks_.SetBit(n);
    return;
  }
  ReleaseRecordLock(n);
}

void TDataTable::ReleaseRecordLock(int32_t n) {
  // The bit is cleared after the byte was released, so a failed unlock still shows the record as
  // locked. Record 0 or a record that is not locked raises an error.
  if (n != 0 && lockedRecords_.GetBit(n) && UnlockRecordByte(dataFile_, n)) {
    lockedRecords_.ClearBit(n);
    return;
  }
  Raise(DORV_UNLOCKFAILED);
}

void TDataTable::UnlockAllRecords(bool onlyDeferred) {
  if (SkipsLocking()) return;
  for (int32_t n = 1; n <= lockedRecords_.RecordCount(); ++n) {
    if (!lockedRecords_.GetBit(n)) continue;
    if (onlyDeferred && !deferredUnlocks_.GetBit(n)) continue;
    if (onlyDeferred) {
      // Carrying out deferred unlocks releases the bytes even while the transaction lock is
      // still held (a commit that keeps the transaction open); deferring again would lose them.
      ReleaseRecordLock(n);
    } else {
      UnlockRecord(n);
    }
    deferredUnlocks_.ClearBit(n);
  }
}

void TDataTable::TransactionLock() {
  if (transactionLocked_ || readOnlyAttribute_) return;
  // An exclusive table needs no lock in the file, but the flag is still set: the record and
  // bracket methods go by it.
  if (exclusive_) {
    transactionLocked_ = true;
    return;
  }
  if (!DataWriteLock(dataFile_)) Raise(DORV_LOCKTIMEOUT);
  transactionLocked_ = true;
  RefreshIfChanged();
}

void TDataTable::TransactionUnlock() {
  if (!transactionLocked_) return;
  if (!exclusive_ && !DataWriteUnlock(dataFile_)) Raise(DORV_LOCKTIMEOUT);
  // The flag falls after the data lock was released, so a failed release leaves the transaction
  // lock in place. The record unlocks deferred under it are carried out next.
  transactionLocked_ = false;
  UnlockAllRecords(true);
}

bool TDataTable::RefreshIfChanged() {
  bool changed = false;
  // A changed index header renews the data side too, without asking for the data header. A change
  // in the data header alone leaves the index pages cached, and the blob file is judged by its own
  // header.
  if (indexFile_.HeaderChanged()) {
    indexFile_.DropPages(false);
    indexFile_.RereadHeader();
    dataFile_.RereadHeader();
    dataFile_.DropCache();
    changed = true;
  } else if (dataFile_.HeaderChanged()) {
    dataFile_.RereadHeader();
    dataFile_.DropCache();
    changed = true;
  }
  if (HasBlobFields() && blobFile_.Opened() && blobFile_.HeaderChanged()) {
    blobFile_.RereadHeader();
    blobFile_.DropCache();
    changed = true;
  }
  if (changed) CheckRereadHeaders();
  return changed;
}

void TDataTable::CheckRereadHeaders() const {
  // Another writer's headers: what the caches and the cursors were sized by must still hold.
  if (dataFile_.Opened()) dataFile_.CheckHeaderLimits();
  if (indexFile_.Opened()) indexFile_.CheckHeaderLimits();
  if (HasBlobFields() && blobFile_.Opened()) blobFile_.CheckHeaderLimits();
}

void TDataTable::MarkChanged(bool data, bool index, bool blob) {
  if (data && dataFile_.Opened()) dataFile_.MarkHeaderChanged();
  if (index && indexFile_.Opened()) indexFile_.MarkHeaderChanged();
  if (blob && blobFile_.Opened()) blobFile_.MarkHeaderChanged();
}

void TDataTable::FlushBuffers(const TFlushOptions& options) {
  const bool trim = options.Trim;
  const bool forceDataHeader = options.ForceDataHeader;
  const bool forceBlobHeader = options.ForceBlobHeader;
  const bool forceIndexHeader = options.ForceIndexHeader;
  if (readOnly_) return;
  // Deferred word keys go into the index before anything is written, so that what is on file
  // (or marked for the commit) holds every record's keys.
  if (indexFile_.Opened()) indexFile_.ApplyDeferredKeys();
  // In a transaction nothing is written: forced headers are marked as changed, and the commit
  // writes them along with the rest. TransactionCommit lowers the flag to get past this point.
  if (inTransaction_) {
    MarkChanged(forceDataHeader, forceIndexHeader, forceBlobHeader);
    return;
  }
  const bool flush = options.ForceFlush || ForceBufferFlush();
  // With full durability the writes of one flush wait until the originals they overwrite are on
  // the disk, so that one sync of the journal serves them all.
  const bool batch = journalled_ && durability_ == TDurability::kFull;
  if (batch) journal_.BeginBatch();
  bool wroteData = false, wroteIndex = false, wroteBlob = false;
  try {
    if (dataFile_.Opened()) {
      wroteData = dataFile_.WriteDirtyRecords();
      // The call stands left of `||` so that the header is written even when records already were.
      // The same holds for the other files.
      wroteData = dataFile_.WriteHeader(forceDataHeader) || wroteData;
      wroteData = dataFile_.WriteDescriptors() || wroteData;
      if (trim) dataFile_.TrimCache();
    }
    if (indexFile_.Opened()) {
      wroteIndex = indexFile_.WriteDirtyPages(false);
      wroteIndex = indexFile_.WriteHeader(forceIndexHeader) || wroteIndex;
      if (trim) indexFile_.TrimCache();
    }
    if (HasBlobFields() && blobFile_.Opened()) {
      wroteBlob = blobFile_.WriteDirtyBlocks();
      wroteBlob = blobFile_.WriteHeader(forceBlobHeader) || wroteBlob;
      if (trim) blobFile_.TrimCache();
    }
  } catch (...) {
    // What the caches gave up as written has to reach the files, or the next flush misses it.
    if (batch) journal_.EndBatch();
    throw;
  }
  if (batch) journal_.EndBatch();
  if (flush) {
    // Files that received no write are skipped. The flush comes before the journal's commit below,
    // which gives up the originals a rollback would need.
    if (wroteData) dataFile_.FlushFile();
    if (wroteIndex) indexFile_.FlushFile();
    if (wroteBlob) blobFile_.FlushFile();
  }
  // The flush point: everything is on file, the originals are no longer needed.
  if (writeUnitDepth_ == 0) journal_.Commit();
}

// Trimming and rereading are separate choices because RollbackWriteUnit has to drop the caches
// before the files are restored and read the headers afterwards.
void TDataTable::DiscardBuffers(bool trim, bool rereadHeaders) {
  if (dataFile_.Opened()) {
    dataFile_.DropCache();
    if (trim) dataFile_.TrimCache();
    if (rereadHeaders) dataFile_.RereadHeader();
  }
  if (indexFile_.Opened()) {
    indexFile_.DropPages(false);
    if (trim) indexFile_.TrimCache();
    if (rereadHeaders) indexFile_.RereadHeader();
  }
  if (HasBlobFields() && blobFile_.Opened()) {
    blobFile_.DropCache();
    if (trim) blobFile_.TrimCache();
    if (rereadHeaders) blobFile_.RereadHeader();
  }
}

void TDataTable::MarkPending(int32_t n) {
  // The bitmap may be smaller than the table, so it is grown before the bit is set.
  Cover(pendingRecords_, n, dataFile_.RecordSlotCount());
  pendingRecords_.SetBit(n);
}

void TDataTable::UnmarkPending(int32_t n) { pendingRecords_.ClearBit(n); }

bool TDataTable::IsPending(int32_t n) const { return pendingRecords_.GetBit(n); }

bool TDataTable::IsRecordLocked(int32_t n) const { return lockedRecords_.GetBit(n); }

// --- transactions ----------------------------------------------------------------------------------

void TDataTable::TransactionStart() {
  if (readOnly_ || inTransaction_) return;
  // Changes made before the transaction go to the files first. TransactionRollback discards the
  // caches and would take them along.
  if (exclusive_) FlushBuffers();
  indexFile_.WriteDirtyPages(true);
  inTransaction_ = true;
  try {
    TransactionLock();
  } catch (...) {
    // A lock timeout must not leave the table in a transaction, where FlushBuffers would write
    // nothing.
    inTransaction_ = false;
    throw;
  }
}

// A commit takes three calls. This one adds the index and blob write locks to the data lock held
// since TransactionStart, TransactionCommit writes the caches, and TransactionEnd gives the locks
// back.
void TDataTable::TransactionPrepareCommit() {
  if (readOnly_ || !inTransaction_) return;
  BeginWrite();
}

void TDataTable::TransactionCommit(bool trim, bool forceFlush) {
  if (readOnly_ || !inTransaction_) return;
  // The flag is lowered just for the flush, since FlushBuffers writes nothing while it is up. It
  // goes up again on success, because TransactionEnd tests it, and on failure, so that
  // TransactionRollback still works.
  inTransaction_ = false;
  try {
    FlushBuffers({.Trim = trim, .ForceFlush = forceFlush});
    indexFile_.WriteDirtyPages(true);
  } catch (...) {
    inTransaction_ = true;
    throw;
  }
  inTransaction_ = true;
}

void TDataTable::TransactionEnd(bool end) {
  if (readOnly_ || !inTransaction_) return;
  if (end) {
    TFirstError errors;
    // EndWrite comes first for the same reason as in Close. The transaction flag is still up at
    // this point, so the bracket's end does not flush again.
    errors.Run([&] { EndWrite(); });
    errors.Run([&] { TransactionUnlock(); });
    inTransaction_ = false;
    errors.Rethrow();
    return;
  }
  // The transaction goes on after this commit: records with deferred unlocks and the index and
  // blob locks are released, while the data lock stays, so other writers remain shut out.
  UnlockAllRecords(true);
  EndWrite();
}

void TDataTable::TransactionRollback() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  TFirstError errors;
  // The caches are dropped before EndWrite, and the headers reread, so that what follows starts
  // from the files and not from the changes being undone. The locks are given back even if this
  // fails.
  errors.Run([&] { DiscardBuffers(true, true); });
  errors.Run([&] { indexFile_.DropPages(true); });
  errors.Run([&] { EndWrite(); });
  errors.Run([&] { TransactionUnlock(); });
  errors.Rethrow();
}

// --- owner interfaces ------------------------------------------------------------------------------

uint32_t TDataTable::DataBufferBytes() const {
  TDataSession* s = Session();
  return s ? static_cast<uint32_t>(s->BufferLimits().DataBufferBytes) : 16'384;
}

uint32_t TDataTable::DataBufferCount() const {
  TDataSession* s = Session();
  return s ? static_cast<uint32_t>(s->BufferLimits().DataBufferCount) : 8'192;
}

uint32_t TDataTable::BlobBufferBytes() const {
  TDataSession* s = Session();
  return s ? static_cast<uint32_t>(s->BufferLimits().BlobBufferBytes) : 32'768;
}

uint32_t TDataTable::BlobBufferCount() const {
  TDataSession* s = Session();
  return s ? static_cast<uint32_t>(s->BufferLimits().BlobBufferCount) : 8'192;
}

int64_t TDataTable::IndexBufferBytes() const {
  TDataSession* s = Session();
  return s ? s->BufferLimits().IndexBufferBytes : 16'384;
}

bool TDataTable::ForceBufferFlush() const {
  TDataSession* s = Session();
  return s && s->ForceBufferFlush();
}

bool TDataTable::StrictChangeDetection() const {
  TDataSession* s = Session();
  return s && s->StrictChangeDetection();
}

bool TDataTable::LookForChanges() {
  // With strict change detection, misses leave the checking to the read brackets.
  if (StrictChangeDetection()) return false;
  if (SkipsLocking() || readLocked_ || writeLocked_ || transactionLocked_ || queryReadLocked_) return false;
  // The bracket stays open on return, whatever the answer, so that a retry reads under the lock
  // just taken; an EndRead has to follow.
  const bool changed = BeginRead();
  return changed;
}

bool TDataTable::ShortReadAllowed() const { return (exclusive_ || transactionLocked_) && writtenSinceOpen_; }

TFileHandler* TDataTable::TemporaryStorage() {
  // Created at the first request and reused until ReleaseTemporaryStorage. The member is set after
  // CreateFile succeeds, so a failed creation is tried afresh next time.
  if (!temporaryIndexHandler_) {
    TDataSession* s = Session();
    const std::string dir = s ? s->GetPrivateDir() : NormalizeDirectoryPath(os::TempDirectory());
    auto handler = std::make_unique<TFileHandler>();
    // A name of this process and thread, unique among the temporary index files open here.
    static std::atomic<uint32_t> sequence{0};
    // Thread 12 with sequence number 3 gives `_tix12_3.TMP` in the private directory, whose
    // normalized path brings its own separator.
    handler->SetFileName(dir + "_tix" + std::to_string(os::CurrentThreadId()) + "_" + std::to_string(++sequence) +
                         ".TMP");
    handler->SetInMemory(false);
    handler->SetExclusive(true);
    handler->SetTemporary(true);
    handler->CreateFile();
    temporaryIndexHandler_ = std::move(handler);
  }
  return temporaryIndexHandler_.get();
}

void TDataTable::ReleaseTemporaryStorage() {
  if (temporaryIndexHandler_) {
    temporaryIndexHandler_->Close();
    temporaryIndexHandler_.reset();
  }
}

bool TDataTable::StoredValueStartsAt(int32_t block, int32_t valueNumber) {
  // Gathered once per change count: only blocks that still carry a value number (freed by
  // another writer, or a damaged list) are looked up.
  const int32_t changeCount = dataFile_.Header().ChangeCount();
  if (!storedValueStartsKnown_ || storedValueStartsAt_ != changeCount) {
    storedValueStarts_.clear();
    std::vector<const TFieldDesc*> blobs;
    for (const TFieldDesc& f : dataFile_.FieldDescs())
      if (f.IsBlob()) blobs.push_back(&f);
    for (int32_t n = 1; !blobs.empty() && n <= dataFile_.RecordSlotCount(); ++n) {
      TRecord* record = nullptr;
      if (!dataFile_.GetRecord(nullptr, n, 1, false, true, record)) continue;
      if (record->Status() == record_image::kLive) {
        for (const TFieldDesc* f : blobs) {
          const uint8_t* at = record->Image() + f->Offset();
          const int32_t first = le::I32(at + 1);
          if (first > 0) storedValueStarts_.emplace_back(first, le::I32(at + 5));
        }
      }
      dataFile_.UnpinRecord(record);
    }
    std::sort(storedValueStarts_.begin(), storedValueStarts_.end());
    storedValueStartsAt_ = changeCount;
    storedValueStartsKnown_ = true;
  }
  return std::binary_search(storedValueStarts_.begin(), storedValueStarts_.end(), std::make_pair(block, valueNumber));
}

void TDataTable::Encipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t position) {
  // The area and position make the counter block, so every place of a file has its own key
  // stream.
  RequireCipher(TableName())->Encipher(bytes, count, area, position);
}

void TDataTable::Decipher(TCipherArea area, uint8_t* bytes, size_t count, uint64_t position) {
  RequireCipher(TableName())->Decipher(bytes, count, area, position);
}

}  // namespace dorv
