/*
 * Keeps the table objects of one database in a list, found by name and by whether they are in
 * memory. Several opens of a table share one object; CloseTable and the end of a transaction
 * destroy an object once Held() is false for it. Renaming, deleting and sealing refuse a held
 * table. A transaction covers the whole list: a table opened while one runs joins it, and a commit
 * goes through a prepare pass, a commit pass and an end pass.
 */
#include "engine/storage/DataDirectory.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileList.h"
#include "platform/os/OsThread.h"

namespace dorv {

namespace {

// Names compare as the files they give: Books and Books.DAT are one table.
bool SameTable(const std::string& a, const std::string& b) {
  return SameTextNoCase(TableFileName(a, kDataExtension), TableFileName(b, kDataExtension));
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession* session, std::string databaseName, std::string path, bool inMemory)
    : session_(session), databaseName_(std::move(databaseName)), path_(std::move(path)), inMemory_(inMemory) {}

// Defaulted here because destroying the list needs the complete TDataTable type, which the header
// only declares.
TDataDirectory::~TDataDirectory() = default;

// The kind is part of the key, so an in-memory table and a disk table of the same name are two
// separate entries.
TDataTable* TDataDirectory::FindTable(const std::string& name, bool inMemory) const {
  for (const auto& t : tables_)
    if (t->InMemory() == inMemory && SameTable(t->Name(), name)) return t.get();
  return nullptr;
}

// Destroys the object, so pointers to it are dead afterwards.
void TDataDirectory::Remove(TDataTable* table) {
  tables_.erase(std::remove_if(tables_.begin(), tables_.end(), [table](const auto& t) { return t.get() == table; }),
                tables_.end());
}

// An object that is listed but not held is reused for the new structure. After an exception the
// caller must not use `table`, since it may point at an object that has been freed.
void TDataDirectory::CreateTable(const std::string& name, bool inMemory, bool temporary,
                                 const TTableStructure& structure, TDataTable*& table) {
  table = FindTable(name, inMemory);
  if (table && table->Held()) RaiseTableInUse(name);
  std::unique_ptr<TDataTable> fresh;
  if (!table) {
    fresh = std::make_unique<TDataTable>(this, name);
    table = fresh.get();
  }
  table->SetName(ShortString(name));
  table->SetExclusive(true);
  table->SetInMemory(inMemory);
  table->SetTemporary(temporary);
  table->CreateStructure(structure);  // a failure frees a new object on the way out
  // Listed only after the structure exists, so FindTable does not meet a half-created table.
  if (fresh) tables_.push_back(std::move(fresh));
}

void TDataDirectory::OpenTable(const std::string& name, const TOpenTableOptions& options,
                               TDataTable*& table) {
  const bool inMemory = options.InMemory;
  const bool exclusive = options.Exclusive;
  table = FindTable(name, inMemory);
  if (table && table->Opened()) {
    // The cursors have closed this table and only the running transaction keeps it. Opening it
    // again is then no conflict, even when it was or will be exclusive.
    const bool heldByTransactionOnly = table->OpenCount() == 0 && table->InTransaction();
    if ((table->Exclusive() || exclusive) && !options.IgnoreConflict && !heldByTransactionOnly)
      RaiseTableInUse(name);
  }
  std::unique_ptr<TDataTable> fresh;
  if (!table) {
    fresh = std::make_unique<TDataTable>(this, name);
    table = fresh.get();
  }
  if (!table->Opened()) {
    table->SetExclusive(exclusive);
    table->SetInMemory(inMemory);
    table->SetTemporary(options.Temporary);
  }
  table->Open();
  if (options.ModeMatched) table->IncModeMatchedOpenCount();
  if (fresh) tables_.push_back(std::move(fresh));
  // A table opened in the middle of a transaction has to join it, or Commit and Rollback would
  // reach a table that never started one.
  if (inTransaction_) {
    try {
      table->TransactionStart();
    } catch (...) {
      // Takes back the open made above, with the same ModeMatched so that the count balances. This
      // may destroy the object.
      CloseTable(table, {.ModeMatched = options.ModeMatched});
      throw;
    }
  }
}

void TDataDirectory::CloseTable(TDataTable* table, const TCloseTableOptions& options) {
  // Compares addresses only, so a stale pointer is not dereferenced here.
  auto it = std::find_if(tables_.begin(), tables_.end(), [table](const auto& t) { return t.get() == table; });
  // An object not in the list may be gone already: its name is not read.
  if (it == tables_.end()) RaiseEngineError(DORV_OSENOENT, {.database = GetLocationName()});
  if (table->Opened()) {
    try {
      table->Close(options.DiscardTemporary);
    } catch (...) {
      // A failed close must not leave an unheld object in the list.
      if (!table->Held()) Remove(table);
      throw;
    }
  }
  if (!table->Held()) {
    Remove(table);
  } else if (options.ModeMatched) {
    // Needed only when the object survives; otherwise its count goes with it.
    table->DecModeMatchedOpenCount();
  }
}

void TDataDirectory::RenameTable(const std::string& name, const std::string& newName, bool toBackup,
                                 bool inMemory) {
  TDataTable* existing = FindTable(name, inMemory);
  if (existing && existing->Held()) RaiseTableInUse(name);
  if (existing) {
    existing->RenameFiles(newName, toBackup);
    return;
  }
  TDataTable temporary(this, name);
  // This object is never listed; it only serves to reach the files of a table that nobody here has
  // open.
  temporary.SetInMemory(inMemory);
  temporary.RenameFiles(newName, toBackup);
}

void TDataDirectory::DeleteTable(const std::string& name, bool inMemory) {
  TDataTable* existing = FindTable(name, inMemory);
  if (existing && existing->Held()) RaiseTableInUse(name);
  if (existing) {
    existing->DeleteFiles();
    // Comes after DeleteFiles, so the object stays listed when deleting fails.
    Remove(existing);
    return;
  }
  TDataTable temporary(this, name);
  temporary.SetInMemory(inMemory);
  temporary.DeleteFiles();
}

void TDataDirectory::SealInMemoryTable(const std::string& name) {
  TDataTable* existing = FindTable(name, true);
  if (existing && existing->Held()) RaiseTableInUse(name);
  for (const char* extension : {kDataExtension, kIndexExtension, kBlobExtension}) {
    const int32_t result = TFileList::Global().SealMemoryFile(path_ + TableFileName(name, extension));
    // A table without BLOB fields has no BLOB file.
    if (result == -static_cast<int32_t>(DORV_OSENOENT) && extension == kBlobExtension) continue;
    // Failures arrive as negated error codes, so -11010 is raised as 11010. The loop stops at the
    // first one.
    if (result < 0) {
      RaiseEngineError(static_cast<uint16_t>(-result), {.database = GetLocationName(), .table = name});
    }
  }
}

void TDataDirectory::RaiseTableInUse(const std::string& name) const {
  RaiseEngineError(DORV_OSEACCES, {.database = GetLocationName(), .table = name});
}

bool TDataDirectory::TableExists(const std::string& name, bool inMemory) {
  if (FindTable(name, inMemory)) return true;
  return TFileList::Global().SharedFileExists(path_ + TableFileName(name, kDataExtension), inMemory);
}

// Joins up to five digits of the thread id, a counter and the data extension: thread 1234567 tries
// "123450", then "123451". The name is not reserved, so create the table before asking for
// another.
std::string TDataDirectory::MakeTempTableName(bool inMemory) {
  std::string prefix = std::to_string(std::llabs(static_cast<long long>(os::CurrentThreadId())));
  prefix = prefix.substr(0, 5);
  for (uint32_t n = 0;; ++n) {
    std::string name = prefix + std::to_string(n) + kDataExtension;
    if (!TableExists(name, inMemory)) return name;
  }
}

void TDataDirectory::StartTransaction() {
  if (inTransaction_) return;
  for (size_t i = 0; i < tables_.size(); ++i) {
    try {
      tables_[i]->TransactionStart();
    } catch (...) {
      // Tables that had not started yet are rolled back too. Errors here are dropped so that the
      // caller gets the one that stopped the start.
      for (auto& t : tables_) {
        try {
          t->TransactionRollback();
        } catch (...) {
        }
      }
      throw;
    }
  }
  inTransaction_ = true;
}

// The prepare pass finishes for the whole list before any table commits, so a failure there leaves
// nothing committed. From then on each table is tried and the first error is raised at the end.
void TDataDirectory::Commit(bool endTransaction, bool forceFlush) {
  // Last opened first. A write lock that cannot be had leaves the transaction open.
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->TransactionPrepareCommit();
  std::exception_ptr error;
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    try {
      (*it)->TransactionCommit(endTransaction, forceFlush);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  EndTransactionOnTables([endTransaction](TDataTable& t) { t.TransactionEnd(endTransaction); }, error);
}

void TDataDirectory::Rollback() {
  std::exception_ptr error;
  EndTransactionOnTables([](TDataTable& t) { t.TransactionRollback(); }, error);
}

void TDataDirectory::EndTransactionOnTables(const std::function<void(TDataTable&)>& end, std::exception_ptr error) {
  // Last opened first; every table is ended even when one fails, and tables no cursor holds go.
  std::vector<TDataTable*> released;
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
    try {
      end(**it);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    // Only collected here, because Remove would invalidate the iterator of this loop.
    if (!(*it)->Held()) released.push_back(it->get());
  }
  for (TDataTable* t : released) {
    try {
      t->Close(false);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    Remove(t);
  }
  // Cleared before the rethrow, so the directory is out of the transaction even when a table
  // failed.
  inTransaction_ = false;
  if (error) std::rethrow_exception(error);
}

}  // namespace dorv
