// Table objects in their directories: naming, open conflicts, recreation of a lost index file,
// the byte-range locks between sessions and directory transactions.
#include "engine/storage/DataTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/FileList.h"
#include "engine/storage/IndexPage.h"
#include "engine/storage/MemoryFile.h"
#include "platform/os/OsThread.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

using test::BookStructure;
using test::ErrorCodeFrom;
using test::MemoryFileBytes;

// A cursor's part in reads: the table's read lock and change detection, no read-ahead of its own.
class TTableCursor : public TRecordReader, public TBlobCursorLink {
 public:
  // The table is only referenced and must stay open as long as the cursor is used. Both change
  // questions end in the table's LookForChanges, so a miss under this cursor behaves like one
  // under a real table read.
  explicit TTableCursor(TDataTable* table) : table_(table) {}
  bool LockAndDetectChanges() override { return table_->LookForChanges(); }
  // One slot per read, so a read through this cursor brings in just the requested record even when
  // read-ahead is asked for. The cache counts in the tests below rely on that.
  int32_t ReadAheadCount() override { return 1; }
  bool StrictChangeDetection() const override { return false; }
  bool ReadLockAndDetectChanges() override { return table_->LookForChanges(); }

 private:
  TDataTable* table_;
};

// CreateTable hands the table back open. It is closed at once so that each test can open it in the
// mode it needs, including exclusively.
void CreateBooks(TDataDirectory* dir, const std::string& name, bool inMemory) {
  TDataTable* table = nullptr;
  dir->CreateTable(name, inMemory, false, BookStructure(), table);
  dir->CloseTable(table);
}

// Surrounding blanks are removed and a data extension in either case is replaced. Another
// extension counts as part of the name, so Books.TXT becomes Books.TXT.DAT.
TEST(DataTableTest, FileNamesFollowTheExtensionRule) {
  EXPECT_EQ(TableFileName("Books", ".IDX"), "Books.IDX");
  EXPECT_EQ(TableFileName(" Books.dat ", ".IDX"), "Books.IDX");
  EXPECT_EQ(TableFileName("Books.TXT", ".DAT"), "Books.TXT.DAT");
  EXPECT_EQ(TableFileName("Books.DAT", ".DBK"), "Books.DBK");
}

TEST(DataTableTest, OpenConflictsAndDeleteInMemory) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(dir, "ConflictBooks.DAT", true));
  EXPECT_TRUE(dir->TableExists("ConflictBooks", true));
  // The in-memory flag decides where to look: the same name asked for on disk is not found.
  EXPECT_FALSE(dir->TableExists("ConflictBooks", false));

  TDataTable* shared = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("ConflictBooks", {.InMemory = true}, shared));
  EXPECT_EQ(shared->FieldCount(), 3);
  EXPECT_EQ(shared->RecordSize(), 120);
  TDataTable* other = nullptr;
  EXPECT_EQ(ErrorCodeFrom([&] {
              // The conflict arises even inside one session and one directory. A shared open keeps
              // out an exclusive one as well as a delete or a rename, and an exclusive open keeps
              // out a shared one.
              dir->OpenTable("ConflictBooks", {.InMemory = true, .Exclusive = true}, other);
            }),
            DORV_OSEACCES);
  EXPECT_EQ(ErrorCodeFrom([&] { dir->DeleteTable("ConflictBooks", true); }), DORV_OSEACCES);
  EXPECT_EQ(ErrorCodeFrom([&] { dir->RenameTable("ConflictBooks", "Other", false, true); }),
            DORV_OSEACCES);
  ASSERT_NO_THROW(dir->CloseTable(shared));
  EXPECT_EQ(dir->TableCount(), 0u);

  TDataTable* exclusive = nullptr;
  ASSERT_NO_THROW(
      dir->OpenTable("ConflictBooks", {.InMemory = true, .Exclusive = true}, exclusive));
  EXPECT_EQ(ErrorCodeFrom([&] { dir->OpenTable("ConflictBooks", {.InMemory = true}, other); }),
            DORV_OSEACCES);
  EXPECT_NO_THROW(dir->CloseTable(exclusive));
  // After the first close the directory no longer lists the table, so closing it again is reported
  // as not found.
  EXPECT_EQ(ErrorCodeFrom([&] { dir->CloseTable(exclusive); }), DORV_OSENOENT);

  // Another session sees the same memory files.
  TDataSession second;
  TDataDirectory* dir2 = second.OpenDirectory("MEMORY", "");
  EXPECT_TRUE(dir2->TableExists("ConflictBooks", true));

  // The second session has only its directory open, not the table, and so does not stand in the
  // way of the delete.
  ASSERT_NO_THROW(dir->DeleteTable("ConflictBooks", true));
  EXPECT_FALSE(dir->TableExists("ConflictBooks", true));
  EXPECT_EQ(ErrorCodeFrom([&] { dir->OpenTable("ConflictBooks", {.InMemory = true}, other); }),
            DORV_OSENOENT);
  // The failed open must not leave a half-made table object in the directory's list.
  EXPECT_EQ(dir->TableCount(), 0u);
}

TEST(DataTableTest, TemporaryNamesUseTheThreadId) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  // At most five digits of the thread id are used, followed by a counter. The first name gets 0;
  // once a table of that name exists, the next call moves on to 1.
  const std::string prefix = std::to_string(os::CurrentThreadId()).substr(0, 5);
  const std::string first = dir->MakeTempTableName(true);
  EXPECT_EQ(first, prefix + "0.DAT");
  ASSERT_NO_THROW(CreateBooks(dir, first, true));
  EXPECT_EQ(dir->MakeTempTableName(true), prefix + "1.DAT");
  ASSERT_NO_THROW(dir->DeleteTable(first, true));
}

class DiskTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/dorv-table-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  // The sessions are local to the test bodies and are gone by now, so no table file is open when
  // the folder is removed.
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(DiskTableTest, MissingIndexFileIsRecreatedEmpty) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", folder_);
  ASSERT_NO_THROW(CreateBooks(dir, "Books", false));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Books.DAT"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Books.BLB"));
  EXPECT_EQ(std::filesystem::file_size(folder_ + "/Books.DAT"), 127u + 3 * 768u);
  EXPECT_EQ(std::filesystem::file_size(folder_ + "/Books.IDX"), 4096u);
  // The index file is removed while the table is closed. The open that follows makes a new, empty
  // one and reports this through IndexFileRecreated; the structure check passes because the
  // recreated file describes the same indexes.
  std::filesystem::remove(folder_ + "/Books.IDX");

  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Books", {}, table));
  EXPECT_TRUE(table->IndexFileRecreated());
  EXPECT_NO_THROW(table->VerifyStructure());
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Books.IDX"));
  ASSERT_NO_THROW(dir->CloseTable(table));

  // Old and new name are equal; the third argument makes the files take the backup extensions
  // instead. The table no longer exists under its normal file names, so the delete below finds
  // nothing.
  ASSERT_NO_THROW(dir->RenameTable("Books", "Books", true, false));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Books.DBK"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/Books.IBK"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/Books.DAT"));
  EXPECT_EQ(ErrorCodeFrom([&] { dir->DeleteTable("Books", false); }), DORV_OSENOENT);
}

TEST(TableLockTest, RecordLocksConflictBetweenSessions) {
  TDataSession a, b;
  // Two attempts with a short wait keep the expected lock failures quick. The setting belongs to
  // session b, which is the one that is refused.
  b.SetLockRetryCount(2);
  b.SetLockWaitTime(1);
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "LockBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("LockBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("LockBooks", {.InMemory = true}, tb));

  // A successful record lock leaves the table read-locked as well, so it needs an EndRead. The
  // record lock itself lasts until UnlockRecord.
  ta->LockRecord(5);
  ta->EndRead();
  EXPECT_TRUE(ta->IsRecordLocked(5));
  EXPECT_EQ(ErrorCodeFrom([&] { tb->LockRecord(5); }), DORV_RECLOCKFAILED);
  // After a failed record lock the read lock has been given back too, so there is nothing to end
  // on the failure path.
  EXPECT_FALSE(tb->ReadLocked());
  // Only the holder can unlock: session b gets an error and the lock of session a stays. Record
  // number 0 cannot be locked at all.
  EXPECT_EQ(ErrorCodeFrom([&] { tb->UnlockRecord(5); }), DORV_UNLOCKFAILED);
  EXPECT_EQ(ErrorCodeFrom([&] { tb->LockRecord(0); }), DORV_RECLOCKFAILED);
  ta->UnlockRecord(5);
  EXPECT_NO_THROW(tb->LockRecord(5));
  tb->EndRead();
  tb->UnlockRecord(5);

  // Inside a transaction an unlock waits for the end of the transaction.
  da->StartTransaction();
  ta->LockRecord(7);
  // The unlock is only noted here. Releasing at once would let another session take the record
  // before the transaction's changes are in the files.
  ta->UnlockRecord(7);
  EXPECT_TRUE(ta->IsRecordLocked(7));
  EXPECT_EQ(ErrorCodeFrom([&] { tb->LockRecord(7); }), DORV_RECLOCKFAILED);
  da->Commit(true, false);
  EXPECT_FALSE(ta->IsRecordLocked(7));
  EXPECT_NO_THROW(tb->LockRecord(7));
  tb->EndRead();
  tb->UnlockRecord(7);

  // A commit that keeps the transaction open carries out the deferred unlocks at once.
  da->StartTransaction();
  ta->LockRecord(8);
  ta->EndRead();
  ta->UnlockRecord(8);
  da->Commit(false, false);
  EXPECT_FALSE(ta->IsRecordLocked(8));
  EXPECT_NO_THROW(tb->LockRecord(8));
  tb->EndRead();
  tb->UnlockRecord(8);
  // Commit(false, ...) left the transaction open, so it still has to be ended before the tables
  // are closed.
  da->Rollback();

  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(da->DeleteTable("LockBooks", true));
}

// A sealed in-memory table is read by every session without locks or change checks, its files
// refuse every write, and it can be sealed only while no session has it open.
TEST(TableLockTest, SealedInMemoryTableIsReadWithoutLocksAndNeverWritten) {
  TDataSession a, b;
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "SealedBooks", true));
  TDataTable* ta = nullptr;
  ASSERT_NO_THROW(da->OpenTable("SealedBooks", {.InMemory = true}, ta));
  // The conflict is found across sessions: a holds the table open and b asks for the seal.
  EXPECT_THROW(db->SealInMemoryTable("SealedBooks"), EDorvEngineError);  // open elsewhere
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(db->SealInMemoryTable("SealedBooks"));
  EXPECT_THROW(db->SealInMemoryTable("NoSuchBooks"), EDorvEngineError);

  TDataTable *ra = nullptr, *rb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("SealedBooks", {.InMemory = true}, ra));
  ASSERT_NO_THROW(db->OpenTable("SealedBooks", {.InMemory = true}, rb));
  for (TDataTable* t : {ra, rb}) {
    EXPECT_TRUE(t->ReadOnlyAttribute());
    // False means that no change was found, not that the call failed. No read lock is taken, and
    // the matching EndRead must still be harmless so that callers can use the same bracket for
    // sealed tables.
    EXPECT_FALSE(t->BeginRead());
    EXPECT_FALSE(t->ReadLocked());
    t->EndRead();
  }
  ASSERT_NO_THROW(db->CloseTable(rb));
  ASSERT_NO_THROW(da->CloseTable(ra));

  // The bytes stay readable and no write goes through; creating the file anew lifts the seal.
  TFileList& files = TFileList::Global();
  TAbstractFile* file = nullptr;
  bool readOnly = false, readOnlyAttribute = false;
  // Goes below the table layer to the shared file itself, to show that the file refuses the writes
  // and not just the table. The returned id is positive on success and names this opener in the
  // calls that follow.
  const int32_t id = files.OpenSharedFile(TableFileName("SealedBooks", kDataExtension),
                                          {.InMemory = true}, readOnly, readOnlyAttribute, file);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(readOnlyAttribute);
  // The cast is valid because the file was opened with the in-memory option.
  auto* memory = static_cast<TMemoryFile*>(file);
  uint8_t first[4] = {};
  EXPECT_EQ(memory->ReadAt(0, first, 4), 4);
  EXPECT_EQ(memory->Write(id, first, 4), -1);
  EXPECT_EQ(memory->Write(id, first, 0), -1);  // nor a truncation
  // The extra handle has to be closed before the delete, which is refused for files still in use.
  EXPECT_EQ(files.CloseSharedFile(file, true, id), 0);
  ASSERT_NO_THROW(da->DeleteTable("SealedBooks", true));
  EXPECT_FALSE(da->TableExists("SealedBooks", true));
}

TEST(TableLockTest, ReadersSeeWritersChangesAndExclusiveTablesSkipLocks) {
  TDataSession a, b;
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "SharedBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("SharedBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("SharedBooks", {.InMemory = true}, tb));

  // BeginRead reports whether another session changed the table since the last look. Nothing has
  // been written yet, so the answer is false.
  EXPECT_FALSE(tb->BeginRead());
  tb->EndRead();
  ta->BeginWrite();
  ta->SetLastAutoIncValue(41);
  // The flush belongs inside the write bracket. Other sessions compare what is in the files, so a
  // value that was only set in memory would stay unseen after EndWrite.
  ta->FlushBuffers();
  ta->EndWrite();
  EXPECT_TRUE(tb->BeginRead());
  EXPECT_EQ(tb->LastAutoIncValue(), 41);
  tb->EndRead();

  // A transaction writes nothing until commit; a rollback re-reads the headers.
  da->StartTransaction();
  ta->SetLastAutoIncValue(99);
  // Even a forced header write is held back inside the transaction, so session b sees no change.
  // After the rollback the value read again from the file is 41, not 99.
  ta->FlushBuffers({.ForceDataHeader = true});
  EXPECT_FALSE(tb->BeginRead());
  tb->EndRead();
  da->Rollback();
  EXPECT_EQ(ta->LastAutoIncValue(), 41);
  EXPECT_FALSE(ta->InTransaction());

  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));

  TDataTable* ex = nullptr;
  ASSERT_NO_THROW(da->OpenTable("SharedBooks", {.InMemory = true, .Exclusive = true}, ex));
  // An exclusive table has no one to compete with, so the lock calls return false without locking
  // anything, and a read bracket leaves ReadLocked false.
  EXPECT_FALSE(ex->LockRecord(3));
  EXPECT_FALSE(ex->IsRecordLocked(3));
  EXPECT_FALSE(ex->BeginRead());
  EXPECT_FALSE(ex->ReadLocked());
  ASSERT_NO_THROW(da->CloseTable(ex));
  ASSERT_NO_THROW(da->DeleteTable("SharedBooks", true));
}

}  // namespace
}  // namespace dorv

#include <sys/wait.h>
#include <unistd.h>

#include "engine/storage/TableLocks.h"

namespace dorv {
namespace {

// Shortens the lock retries for one test.
class ShortLockRetries {
 public:
  // LockRetryPolicy returns a reference to a policy shared by the whole process. It is saved first
  // and put back by the destructor, which also runs when a failed ASSERT leaves the test early.
  ShortLockRetries() : saved_(LockRetryPolicy()) { LockRetryPolicy() = {5, 1}; }
  ~ShortLockRetries() { LockRetryPolicy() = saved_; }

 private:
  // The policy in force at construction. Nested use works as well, since each object restores what
  // it found.
  TLockRetryPolicy saved_;
};

TEST(TableLockTest, WriterWaitsForReadersThenFails) {
  ShortLockRetries shortRetries;
  TDataSession a, b;
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "WriterBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("WriterBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("WriterBooks", {.InMemory = true}, tb));
  // An open read bracket in one session keeps a writer of another out until its retries are used
  // up. The failed attempt must leave no write lock behind, and the same call succeeds once the
  // reader has finished.
  tb->BeginRead();
  EXPECT_EQ(ErrorCodeFrom([&] { ta->BeginWrite(); }), DORV_LOCKTIMEOUT);
  EXPECT_FALSE(ta->WriteLocked());
  tb->EndRead();
  EXPECT_NO_THROW(ta->BeginWrite());
  // While writing, readers and other writers are kept out.
  EXPECT_EQ(ErrorCodeFrom([&] { tb->BeginRead(); }), DORV_LOCKTIMEOUT);
  EXPECT_EQ(ErrorCodeFrom([&] { tb->BeginWrite(); }), DORV_LOCKTIMEOUT);
  ta->EndWrite();
  EXPECT_NO_THROW(tb->BeginWrite());
  tb->EndWrite();
  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(da->DeleteTable("WriterBooks", true));
}

// The other process of the test below: a fresh run of this test program (no state shared
// with the parent) that runs only when the folder is given in its environment.
TEST(DiskTableChild, LockFailsThenWritesHeader) {
  // In an ordinary run of the test program the variable is not set, so the test skips itself.
  const char* folder = std::getenv("DORV_CHILD_TABLE_FOLDER");
  if (!folder) GTEST_SKIP() << "run by AnotherProcessSeesHeaderChangesAndLocks";
  TDataSession s;
  s.SetLockRetryCount(1);
  s.SetLockWaitTime(1);
  TDataDirectory* d = s.OpenDirectory("Books", folder);
  TDataTable* t = nullptr;
  ASSERT_NO_THROW(d->OpenTable("Shared", {}, t));
  // The parent holds the lock on record 3 while this process runs. A record lock does not keep out
  // a table write, so the header change below goes through.
  EXPECT_EQ(ErrorCodeFrom([&] { t->LockRecord(3); }), DORV_RECLOCKFAILED);
  t->BeginWrite();
  t->SetLastAutoIncValue(77);
  t->FlushBuffers();
  // The flush before this line puts 77 into the file while the write lock is held; the parent
  // looks for that value after this process has ended.
  t->EndWrite();
  EXPECT_NO_THROW(d->CloseTable(t));
}

TEST_F(DiskTableTest, AnotherProcessSeesHeaderChangesAndLocks) {
  ShortLockRetries shortRetries;
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", folder_);
  ASSERT_NO_THROW(CreateBooks(dir, "Shared", false));
  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("Shared", {}, table));
  table->LockRecord(3);
  // Gives back the read lock that came with the record lock. If it were kept, the child's
  // BeginWrite would time out; the lock on record 3 remains.
  table->EndRead();

  // The path uses the number of this process because the command runs in a shell, where /proc/self
  // would mean the shell or the program it starts and not this test program.
  const std::string command = "DORV_CHILD_TABLE_FOLDER=" + folder_ +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=DiskTableChild.LockFailsThenWritesHeader > /dev/null 2>&1";
  // Blocks until the child has ended, so no further synchronisation is needed. The child's failed
  // expectations come back as a nonzero exit status.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(table->BeginRead());
  // A child that skipped itself would also exit with 0; the value 77 shows that it really wrote.
  EXPECT_EQ(table->LastAutoIncValue(), 77);
  table->EndRead();
  table->UnlockRecord(3);
  ASSERT_NO_THROW(dir->CloseTable(table));
}

}  // namespace
}  // namespace dorv

#include <fstream>
#include <iterator>

#include "engine/storage/Encryption.h"

namespace dorv {
namespace {

// A file that cannot be opened gives an empty string. The caller therefore checks for empty
// content first, since a search for plain text in it would find nothing and seem to succeed.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DiskTableTest, EncryptedTableKeepsNoPlainTextInItsFiles) {
  ASSERT_TRUE(SetEncryptionKey(std::string(64, '7')));
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Books", folder_);
  TTableStructure s = BookStructure();
  s.encrypted = true;
  s.password = "pw";
  s.description = "Secret guide";
  TDataTable* table = nullptr;
  ASSERT_NO_THROW(dir->CreateTable("Crypt", false, false, s, table));
  ASSERT_NO_THROW(dir->CloseTable(table));
  for (const char* ext : {".DAT", ".IDX"}) {
    const std::string bytes = FileText(folder_ + "/Crypt" + ext);
    ASSERT_FALSE(bytes.empty()) << ext;
    // Index names, a field name and the description are looked for in both files, because the
    // index file carries descriptions of its own besides those in the data file.
    for (const char* plain : {"Sys Deleted", "Sys Text", "pdfname", "Secret guide"})
      EXPECT_EQ(bytes.find(plain), std::string::npos) << plain << " in " << ext;
  }
  ASSERT_NO_THROW(dir->OpenTable("Crypt", {}, table));
  EXPECT_NO_THROW(table->VerifyStructure());
  EXPECT_EQ(table->GetIndexDesc(kDeletedIndex).Name(), "Sys Deleted");
  EXPECT_EQ(table->GetDescription(), "Secret guide");
  ASSERT_NO_THROW(dir->CloseTable(table));
  // The key is shared by the whole process, so the closed table can no longer be opened by this
  // session either. Clearing it also keeps it away from the tests that follow.
  ClearEncryptionKey();
  EXPECT_EQ(ErrorCodeFrom([&] { dir->OpenTable("Crypt", {}, table); }), DORV_NOTSUFFTABLERIGHTS);
}

TEST(TableTransactionTest, RollbackLeavesTheFilesAsTheyWere) {
  TDataSession session;
  // Caches of one record and two blocks: eviction pressure must not write inside the transaction.
  TBufferLimits limits = session.BufferLimits();
  limits.DataBufferCount = 1;
  limits.BlobBufferCount = 2;
  session.SetBufferLimits(limits);
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(dir, "RollbackBooks", true));
  TDataTable* t = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("RollbackBooks", {.InMemory = true}, t));
  const std::vector<std::string> names = {"RollbackBooks.DAT", "RollbackBooks.IDX", "RollbackBooks.BLB"};
  std::vector<std::vector<uint8_t>> before;
  // The snapshot is taken after the table was opened, so whatever opening it may write is not
  // counted as a change by the transaction.
  for (const auto& n : names) before.push_back(MemoryFileBytes(n));

  dir->StartTransaction();
  TTableCursor cursor(t);
  t->BeginWrite();
  // Forty records pass through a cache limited to one. Their buffers cannot be emptied into the
  // file during the transaction, so the cache has to grow.
  for (int i = 0; i < 40; ++i) {
    TRecord* record = nullptr;
    ASSERT_TRUE(t->DataFile().AllocateRecord(&cursor, record));
    record->Clear(true);
    t->DataFile().UnpinRecord(record);
  }
  TPage* page = t->IndexFile().NewPage(kPrimaryIndex);
  page->pageType = kPageRootLeaf;
  page->dirty = 1;
  // Links the new page as the root of the primary index. This changes the index header in memory,
  // which the rollback must undo as well: the root is 0 again afterwards.
  t->IndexFile().SetRootPage(kPrimaryIndex, page->pageNumber);
  t->IndexFile().UnpinPage(page);
  TBlobBuffer blob(t->BlobFile(), &cursor);
  // A reference of 0, 0 means that there is no earlier value to replace.
  blob.SetReference(0, 0);
  blob.SetValueNumber(t->NextBlobNumber());
  // 5000 bytes need at least ten blocks of 512 bytes, far more than the two the cache is limited
  // to, so the BLOB file comes under the same pressure as the data file.
  blob.SetSize(5000);
  blob.Store();
  // Trimming and each forced write are requested together, the strongest flush a caller can ask
  // for here, and the three files must still keep their bytes.
  t->FlushBuffers({.Trim = true,
                   .ForceDataHeader = true,
                   .ForceFlush = true,
                   .ForceBlobHeader = true,
                   .ForceIndexHeader = true});
  t->EndWrite();
  // The transaction sees its own 40 records although the files are unchanged.
  EXPECT_EQ(t->DataFile().RecordSlotCount(), 40);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(MemoryFileBytes(names[i]), before[i]) << names[i];

  dir->Rollback();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(MemoryFileBytes(names[i]), before[i]) << names[i];
  EXPECT_EQ(t->DataFile().RecordSlotCount(), 0);
  EXPECT_EQ(t->LastAutoIncValue(), 0);
  EXPECT_EQ(t->IndexFile().RootPage(kPrimaryIndex), 0);
  EXPECT_EQ(t->BlobFile().BlocksInUse(), 0);

  ASSERT_NO_THROW(dir->CloseTable(t));
  // Closing is checked separately: a dirty buffer that survived the rollback would be written at
  // this point.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(MemoryFileBytes(names[i]), before[i]) << names[i];
  ASSERT_NO_THROW(dir->DeleteTable("RollbackBooks", true));
}

// One workload on an exclusive in-memory table: appends, deletes and reuses records, writes and
// rewrites BLOB values, reads everything back and flushes. Returns the three files' bytes with the
// data header's last-write time blanked.
std::vector<std::vector<uint8_t>> RunWorkload(const std::string& name, const TBufferLimits& limits) {
  TDataSession session;
  session.SetBufferLimits(limits);
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  EXPECT_NO_THROW(CreateBooks(dir, name, true));
  TDataTable* t = nullptr;
  EXPECT_NO_THROW(dir->OpenTable(name, {.InMemory = true, .Exclusive = true}, t));
  TDataFile& data = t->DataFile();
  TTableCursor cursor(t);
  const int kRecords = 300;
  // Both lists are indexed by slot number, which starts at 1, so entry 0 is unused. They remember
  // where each record's BLOB value begins, because the records themselves are not given the
  // reference.
  std::vector<int32_t> firstBlock(kRecords + 1, 0), valueNumber(kRecords + 1, 0);
  auto storeBlob = [&](int32_t slot, uint32_t size) {
    TBlobBuffer blob(t->BlobFile(), &cursor);
    // The old reference is set before the new value number is drawn, so that Store knows which
    // value it replaces. On the first store of a slot both parts are 0.
    blob.SetReference(firstBlock[size_t(slot)], valueNumber[size_t(slot)]);
    valueNumber[size_t(slot)] = t->NextBlobNumber();
    blob.SetValueNumber(valueNumber[size_t(slot)]);
    blob.SetSize(size);
    // A pattern that depends on slot and position, modulo 256: byte 3 of slot 2 is 17. A block
    // that ended up in the wrong value or the wrong place would show in the read-back.
    for (uint32_t i = 0; i < size; ++i) blob.Data()[i] = uint8_t(slot * 7 + i);
    blob.Store();
    // The first block is known only after Store, and a rewrite may move it, so the list is updated
    // each time.
    firstBlock[size_t(slot)] = blob.FirstBlock();
  };
  for (int i = 1; i <= kRecords; ++i) {
    TRecord* r = nullptr;
    EXPECT_TRUE(data.AllocateRecord(&cursor, r));
    r->Clear(true);
    r->Image()[9] = 1;
    r->Image()[10] = uint8_t(i);
    r->SetDirty(true);
    data.UnpinRecord(r);
    // 37 x i is reduced modulo 1500 before 100 is added, so sizes lie between 100 and 1599. Slot
    // 41, for example, gets 1517 - 1500 + 100 = 117 bytes.
    storeBlob(i, uint32_t(100 + 37 * i % 1500));
  }
  // Frees slots 7, 14, ... 294, which makes 42 free slots.
  for (int i = 7; i <= kRecords; i += 7) {
    TRecord* r = nullptr;
    EXPECT_TRUE(data.GetRecord(&cursor, i, 1, false, true, r));
    data.FreeRecord(r);
    data.UnpinRecord(r);
  }
  // Rewrites the value of each third slot with a new size of 50 to 949 bytes, so values both
  // shrink and grow. Slot 4, for example, goes from 248 to 94 bytes.
  for (int i = 1; i <= kRecords; i += 3) storeBlob(i, uint32_t(50 + 11 * i % 900));
  for (int i = 0; i < 20; ++i) {
    TRecord* r = nullptr;
    EXPECT_TRUE(data.AllocateRecord(&cursor, r));
    r->Clear(true);
    // The mark is never 0 and lies in a byte that the first 300 records leave at 0. The read-back
    // uses it to tell a reused slot from an original record.
    r->Image()[11] = uint8_t(i + 1);
    r->SetDirty(true);
    data.UnpinRecord(r);
  }
  // Everything reads back, backwards, whatever the cache kept.
  for (int i = data.RecordSlotCount(); i >= 1; --i) {
    TRecord* r = nullptr;
    EXPECT_TRUE(data.GetRecord(&cursor, i, -1, false, true, r));
    EXPECT_EQ(r->SlotNumber(), i);
    // Leaves out the 22 slots that are still free and the 20 that were reused. The other 258 must
    // have kept their own mark and BLOB value.
    const bool original = r->Status() == 0 && r->Image()[11] == 0;
    if (original) {
      EXPECT_EQ(r->Image()[10], uint8_t(i)) << i;
    }
    // The status and mark have been read by now. After the unpin the buffer may be reused for
    // another slot, with a cache of one record at the very next read.
    data.UnpinRecord(r);
    if (!original) continue;
    TBlobBuffer blob(t->BlobFile(), &cursor);
    blob.SetReference(firstBlock[size_t(i)], valueNumber[size_t(i)]);
    blob.Load();
    // Slots with remainder 1 modulo 3 were rewritten in the second pass and have the second size;
    // the others keep the first. Slot 2 must have 174 bytes.
    const uint32_t size = i % 3 == 1 ? uint32_t(50 + 11 * i % 900) : uint32_t(100 + 37 * i % 1500);
    EXPECT_EQ(blob.Size(), size) << i;
    for (uint32_t b = 0; b < blob.Size(); ++b)
      if (blob.Data()[b] != uint8_t(i * 7 + b)) {
        ADD_FAILURE() << "BLOB of record " << i << " differs at byte " << b;
        break;
      }
  }
  // Closing writes what is still in the caches, so the files are complete when they are collected;
  // they must be read before the delete removes them.
  EXPECT_NO_THROW(dir->CloseTable(t));
  std::vector<std::vector<uint8_t>> files;
  for (const char* ext : {".DAT", ".IDX", ".BLB"}) files.push_back(MemoryFileBytes(name + ext));
  // The extension list puts the data file at index 0. Its 8-byte write time differs from run to
  // run and would spoil the comparison.
  std::fill(files[0].begin() + data_header::kLastWrite, files[0].begin() + data_header::kLastWrite + 8, uint8_t(0));
  EXPECT_NO_THROW(dir->DeleteTable(name, true));
  return files;
}

// Buffer limits may change when something is written but not what the files contain in the end.
// The tiny run forces constant eviction, and its three files must equal those of the run with
// default limits.
TEST(TableCacheTest, SmallBuffersGiveTheSameFiles) {
  TBufferLimits tiny;
  tiny.DataBufferBytes = 120;  // one record
  tiny.DataBufferCount = 1;
  tiny.IndexBufferBytes = 0;
  tiny.BlobBufferBytes = 512;  // one block
  tiny.BlobBufferCount = 1;
  const auto roomy = RunWorkload("RoomyBooks", TBufferLimits());
  const auto cramped = RunWorkload("CrampedBooks", tiny);
  // An assertion and not an expectation, because the loop below indexes both lists by the size of
  // the first.
  ASSERT_EQ(roomy.size(), cramped.size());
  for (size_t i = 0; i < roomy.size(); ++i) EXPECT_TRUE(roomy[i] == cramped[i]) << "file " << i;
  // The 20 new records reuse freed slots.
  EXPECT_EQ(roomy[0].size(), size_t(2431 + 300 * 120));
}

TEST(DataTableTest, EmptyingAnInMemoryTableTouchesNoDisk) {
  TDataSession session;
  // No temporary index: emptying must not need the private directory.
  session.SetPrivateDir("/nonexistent-dorv-folder/");
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(dir, "EmptiedBooks", true));
  TDataTable* t = nullptr;
  ASSERT_NO_THROW(dir->OpenTable("EmptiedBooks", {.InMemory = true, .Exclusive = true}, t));
  // With a private directory that does not exist, any attempt to make a temporary file there would
  // fail and show up as an exception.
  EXPECT_NO_THROW(t->EmptyTable());
  EXPECT_EQ(t->DataFile().RecordSlotCount(), 0);
  ASSERT_NO_THROW(dir->CloseTable(t));
  EXPECT_EQ(MemoryFileBytes("EmptiedBooks.IDX").size(), 4096u);
  ASSERT_NO_THROW(dir->DeleteTable("EmptiedBooks", true));
}

TEST(TableLockTest, AppendByAnotherSessionEmptiesTheRecordCache) {
  TDataSession a, b;
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "AppendBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("AppendBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("AppendBooks", {.InMemory = true}, tb));
  TTableCursor ca(ta), cb(tb);
  // One complete write by session a. The flush comes before the end of the write lock, so session
  // b sees either the old state or the new one with its header.
  auto append = [&](uint8_t mark) {
    ta->BeginWrite();
    TRecord* r = nullptr;
    ASSERT_TRUE(ta->DataFile().AllocateRecord(&ca, r));
    r->Clear(true);
    r->Image()[10] = mark;
    r->SetDirty(true);
    ta->DataFile().UnpinRecord(r);
    ta->FlushBuffers();
    ta->EndWrite();
  };
  append(1);
  EXPECT_TRUE(tb->BeginRead());
  TRecord* r = nullptr;
  ASSERT_TRUE(tb->DataFile().GetRecord(&cb, 1, 1, false, true, r));
  EXPECT_EQ(r->Image()[10], 1);
  tb->DataFile().UnpinRecord(r);
  tb->EndRead();
  // The table has one record and the cursor reads one at a time, so this count shows that the
  // cache really held something before the next append.
  EXPECT_EQ(tb->DataFile().Cache().Count(), 1u);

  append(2);
  EXPECT_TRUE(tb->BeginRead());
  // The cache is emptied by BeginRead itself, before any record is requested. Record 1 did not
  // change, but the change count speaks for the whole table, so it is dropped too. The slot count
  // has been renewed from the header at the same time.
  EXPECT_EQ(tb->DataFile().Cache().Count(), 0u);
  EXPECT_EQ(tb->DataFile().RecordSlotCount(), 2);
  ASSERT_TRUE(tb->DataFile().GetRecord(&cb, 2, 1, false, true, r));
  EXPECT_EQ(r->Image()[10], 2);
  tb->DataFile().UnpinRecord(r);
  tb->EndRead();
  // Nothing changed since: the next bracket keeps the cache.
  EXPECT_FALSE(tb->BeginRead());
  EXPECT_GT(tb->DataFile().Cache().Count(), 0u);
  tb->EndRead();

  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(da->DeleteTable("AppendBooks", true));
}

// Indexes are addressed by number, and removing the first moves the second down by one. Its cached
// pages must follow the new number, or a page not yet written would be lost or looked for under
// the wrong index.
TEST(DataTableTest, RemovingAnIndexKeepsTheLaterIndexesPages) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  TTableStructure structure = BookStructure();
  for (const char* name : {"ByName", "ByNameToo"}) {
    TIndexDesc d;
    d.SetName(name);
    d.SetKeyFields({2});
    d.SetKeyLength(102 + 4);
    structure.secondaryIndexes.push_back(d);
  }
  TDataTable* t = nullptr;
  ASSERT_NO_THROW(dir->CreateTable("DropIndexBooks", true, false, structure, t));
  ASSERT_EQ(t->IndexCount(), 2);
  // A root leaf of index 2, still only in the cache.
  TPage* page = t->IndexFile().NewPage(2);
  page->pageType = kPageRootLeaf;
  // The buffer has the full key length of 106 bytes given in the definition, so the page can copy
  // a whole key from it.
  std::vector<uint8_t> key(106, 0);
  key[0] = 1;
  key[1] = 'A';
  page->PutEntry(0, key.data(), 1, 7);
  // The number is kept apart because the page pointer must not be used after the unpin.
  const int32_t root = page->pageNumber;
  t->IndexFile().SetRootPage(2, root);
  t->IndexFile().UnpinPage(page);

  // Index 2 becomes index 1 here. Root and page number stay the same, so the page is fetched below
  // with the new index number and the old page number.
  t->RemoveIndex(1, true);
  ASSERT_EQ(t->IndexCount(), 1);
  EXPECT_EQ(t->GetIndexDesc(1).Name(), "ByNameToo");
  EXPECT_EQ(t->IndexFile().RootPage(1), root);
  TPage* moved = t->IndexFile().GetPage(1, root, false, false);
  EXPECT_EQ(moved->entryCount, 1);
  // Entries are read back counting from 1, so the entry just added is number 1 and still carries
  // its value 7.
  EXPECT_EQ(moved->EntryValue(1), 7);
  t->IndexFile().UnpinPage(moved);
  ASSERT_NO_THROW(dir->CloseTable(t));
  ASSERT_NO_THROW(dir->DeleteTable("DropIndexBooks", true));
}

TEST(TableLockTest, WriteLockTakenWhileReading) {
  ShortLockRetries shortRetries;
  TDataSession a, b;
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "ReadWriteBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("ReadWriteBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("ReadWriteBooks", {.InMemory = true}, tb));

  // The own read lock lies inside the write range and must not keep the writer out.
  ta->BeginRead();
  EXPECT_NO_THROW(ta->BeginWrite());
  EXPECT_EQ(ErrorCodeFrom([&] { tb->BeginRead(); }), DORV_LOCKTIMEOUT);
  // Ending the write must not end the read that was begun before it: the session falls back to its
  // read lock, which shuts out writers but not other readers.
  ta->EndWrite();
  // Still reading: other writers stay out, other readers come in.
  EXPECT_TRUE(ta->ReadLocked());
  EXPECT_EQ(ErrorCodeFrom([&] { tb->BeginWrite(); }), DORV_LOCKTIMEOUT);
  EXPECT_NO_THROW(tb->BeginRead());
  tb->EndRead();
  ta->EndRead();
  EXPECT_NO_THROW(tb->BeginWrite());
  tb->EndWrite();

  // Ending the read inside the write bracket leaves nothing behind.
  ta->BeginRead();
  ta->BeginWrite();
  // The read is given up while the write lock is still held. EndWrite must then not bring the read
  // lock back, which the following BeginWrite of the other session would notice as a timeout.
  EXPECT_NO_THROW(ta->EndRead());
  ta->EndWrite();
  EXPECT_NO_THROW(tb->BeginWrite());
  tb->EndWrite();

  // A writer kept out by another reader holds its own read lock again.
  tb->BeginRead();
  ta->BeginRead();
  // To take the write lock the session has to step around its own read lock. When the attempt
  // fails, that lock must be in place again, or another writer could change the table under a
  // reader that believes itself protected.
  EXPECT_EQ(ErrorCodeFrom([&] { ta->BeginWrite(); }), DORV_LOCKTIMEOUT);
  EXPECT_TRUE(ta->ReadLocked());
  EXPECT_FALSE(ta->WriteLocked());
  tb->EndRead();
  EXPECT_EQ(ErrorCodeFrom([&] { tb->BeginWrite(); }), DORV_LOCKTIMEOUT);
  EXPECT_NO_THROW(ta->EndRead());
  EXPECT_NO_THROW(tb->BeginWrite());
  tb->EndWrite();

  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(da->DeleteTable("ReadWriteBooks", true));
}

TEST(TableLockTest, StrictChangeDetectionLeavesPageMissesAlone) {
  TDataSession a, b;
  // The setting applies to session b alone; session a works as the ordinary writer.
  b.SetStrictChangeDetection(true);
  TDataDirectory* da = a.OpenDirectory("Memory", "");
  TDataDirectory* db = b.OpenDirectory("Memory", "");
  ASSERT_NO_THROW(CreateBooks(da, "StrictBooks", true));
  TDataTable *ta = nullptr, *tb = nullptr;
  ASSERT_NO_THROW(da->OpenTable("StrictBooks", {.InMemory = true}, ta));
  ASSERT_NO_THROW(db->OpenTable("StrictBooks", {.InMemory = true}, tb));
  ta->BeginWrite();
  TPage* page = ta->IndexFile().NewPage(kPrimaryIndex);
  page->pageType = kPageRootLeaf;
  // Remembered before the unpin, because session b later asks for the page by this number.
  const int32_t p = page->pageNumber;
  ta->IndexFile().SetRootPage(kPrimaryIndex, p);
  ta->IndexFile().UnpinPage(page);
  ta->FlushBuffers();
  ta->EndWrite();
  // Brings session b up to date with the new page, so the only change it does not yet know is the
  // header write that follows.
  EXPECT_TRUE(tb->BeginRead());
  tb->EndRead();
  ta->BeginWrite();
  ta->SetLastAutoIncValue(5);
  ta->FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
  ta->EndWrite();

  // With strict detection a miss neither takes the read lock nor reports the change.
  TPage* read = tb->IndexFile().GetPage(kPrimaryIndex, p, false, true);
  // A null page would mean that the miss had stopped because of the change. The page is delivered,
  // and the change is not swallowed: the next BeginRead still reports it.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->pageType, kPageRootLeaf);
  tb->IndexFile().UnpinPage(read);
  EXPECT_FALSE(tb->ReadLocked());
  // Its next read bracket sees the change.
  EXPECT_TRUE(tb->BeginRead());
  tb->EndRead();

  ASSERT_NO_THROW(db->CloseTable(tb));
  ASSERT_NO_THROW(da->CloseTable(ta));
  ASSERT_NO_THROW(da->DeleteTable("StrictBooks", true));
}

TEST(DataTableTest, RefusedIndexDefinitionCreatesNoFiles) {
  TDataSession session;
  TDataDirectory* dir = session.OpenDirectory("Memory", "");
  TTableStructure structure = BookStructure();
  TIndexDesc bad;
  // The name is the only thing wrong here: the key field and key length are the same as in the
  // definitions that are accepted when an index is removed above.
  bad.SetName("2nd");
  bad.SetKeyFields({2});
  bad.SetKeyLength(106);
  structure.secondaryIndexes.push_back(bad);
  TDataTable* t = nullptr;
  EXPECT_EQ(ErrorCodeFrom([&] { dir->CreateTable("RefusedBooks", true, false, structure, t); }),
            DORV_INVALIDINDEXNAME);
  // The refusal must come before anything is created, or be fully undone: neither a table object
  // nor the data file may remain, and the index file is looked up by its own name.
  EXPECT_EQ(dir->TableCount(), 0u);
  EXPECT_FALSE(dir->TableExists("RefusedBooks", true));
  EXPECT_FALSE(TFileList::Global().SharedFileExists("RefusedBooks.IDX", true));
}

}  // namespace
}  // namespace dorv
