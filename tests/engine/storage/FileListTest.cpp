/*
 * Runs TFileList, the registry of files, through creating, opening, closing, renaming, deleting
 * and copying. The parameterised cases run once for memory files and once for files in a test
 * folder, and two plain tests cover where the kinds part. Creating or opening yields a shared file
 * object and a handle id, which later reads, writes and the close need together. Memory files stay
 * registered after their last close, while physical ones leave the registry then.
 */
#include "engine/storage/FileList.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"
#include "engine/storage/MemoryFile.h"
#include "tests/platform/os/OsTestDir.h"

namespace dorv {
namespace {

// Results share one number: an id above 0 or a plain 0 means success, and a failure is the negated
// error code. The cast comes first so that the minus works on a signed value.
constexpr int32_t kNotFound = -static_cast<int32_t>(DORV_OSENOENT);
constexpr int32_t kInUse = -static_cast<int32_t>(DORV_OSEACCES);

// The registry with a few shortcuts; both kinds run through the same cases.
class FileListTest : public ::testing::TestWithParam<bool> {
 protected:
  bool InMemory() const { return GetParam(); }
  // Memory files take the bare name. Physical ones are placed in the test folder, so the same case
  // text serves both kinds.
  std::string Name(const std::string& base) const {
    return InMemory() ? base : dir_.Engine(base);
  }

  int32_t Create(const std::string& name, TAbstractFile*& file, bool temporary = false) {
    return list_.CreateSharedFile(Name(name), InMemory(), temporary, file);
  }
  // Returns the new handle id or a negated error code. The two read-only answers are dropped here
  // and checked in the memory-file test instead.
  int32_t Open(const std::string& name, TAbstractFile*& file, bool exclusive = false) {
    bool readOnly = false;
    bool readOnlyAttribute = false;
    return list_.OpenSharedFile(Name(name), {.InMemory = InMemory(), .Exclusive = exclusive},
                                readOnly, readOnlyAttribute, file);
  }
  int32_t Close(TAbstractFile* file, int32_t id) {
    return list_.CloseSharedFile(file, InMemory(), id);
  }
  // Moves the given handle to the start and reads to the end, so its position is changed
  // afterwards. The string is cut to the count actually read, which makes a short read show up in
  // the comparison.
  static std::string ReadAll(TAbstractFile* file, int32_t id) {
    std::string bytes(static_cast<size_t>(file->GetSize()), '\0');
    file->Seek(id, kSeekFromStart, 0);
    bytes.resize(static_cast<size_t>(file->Read(id, bytes.data(), static_cast<int32_t>(bytes.size()))));
    return bytes;
  }

  // Members are destroyed in reverse order, so the registry goes before the folder that holds its
  // files.
  test::TTestDir dir_;
  TFileList list_;
};

// The parameter is the answer of InMemory(), and the lambda puts the kind into the test name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Kinds, FileListTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Physical"; });

TEST_P(FileListTest, MissingFilesDoNotOpen) {
  TAbstractFile* file = nullptr;
  EXPECT_EQ(Open("missing.dat", file), kNotFound);
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(list_.SharedFileExists(Name("missing.dat"), InMemory()));
  EXPECT_EQ(list_.RenameSharedFile(Name("missing.dat"), InMemory(), Name("x.dat")), kNotFound);
  EXPECT_EQ(list_.DeleteSharedFile(Name("missing.dat"), InMemory()), kNotFound);
  // Failed lookups must not leave entries in the registry.
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_P(FileListTest, ExclusiveAndSharedOpens) {
  TAbstractFile* created = nullptr;
  int32_t first = Create("t.dat", created);
  ASSERT_EQ(first, 1);
  // A created file is exclusive until closed.
  TAbstractFile* file = nullptr;
  EXPECT_EQ(Open("t.dat", file), kInUse);
  // The shared opens below depend on this close, since the creating handle shuts out others.
  ASSERT_EQ(Close(created, first), 0);

  TAbstractFile* a = nullptr;
  TAbstractFile* b = nullptr;
  int32_t idA = Open("t.dat", a);
  int32_t idB = Open("T.DAT", b);  // registered names compare case-insensitively
  ASSERT_GT(idA, 0);
  ASSERT_GT(idB, idA);
  // Both opens give one file object, and only the ids tell the handles apart.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->OpenCount(), 2);
  EXPECT_EQ(Open("t.dat", file, true), kInUse);  // exclusive while open
  EXPECT_EQ(Close(a, idA), 0);
  EXPECT_EQ(Close(b, idB), 0);
  // An id is good for one close. The repeat gets the not-found code.
  EXPECT_EQ(Close(b, idB), kNotFound);  // already closed

  int32_t exclusive = Open("t.dat", a, true);
  ASSERT_GT(exclusive, 0);
  EXPECT_EQ(Open("t.dat", file), kInUse);
  EXPECT_EQ(Close(a, exclusive), 0);
}

TEST_P(FileListTest, CreateRenameDeleteRefusedWhileOpen) {
  TAbstractFile* file = nullptr;
  int32_t id = Create("t.dat", file);
  ASSERT_GT(id, 0);
  TAbstractFile* other = nullptr;
  // The creating handle blocks a second create of the same name, as well as the rename and delete
  // below.
  EXPECT_EQ(Create("t.dat", other), kInUse);
  EXPECT_EQ(list_.RenameSharedFile(Name("t.dat"), InMemory(), Name("u.dat")), kInUse);
  EXPECT_EQ(list_.DeleteSharedFile(Name("t.dat"), InMemory()), kInUse);
  // Writing after the three refusals shows that they left the open handle usable, and gives the
  // rename contents to carry over.
  ASSERT_EQ(file->Write(id, "abc", 3), 3);
  ASSERT_EQ(Close(file, id), 0);

  ASSERT_EQ(list_.RenameSharedFile(Name("t.dat"), InMemory(), Name("u.dat")), 0);
  EXPECT_FALSE(list_.SharedFileExists(Name("t.dat"), InMemory()));
  EXPECT_TRUE(list_.SharedFileExists(Name("u.dat"), InMemory()));
  id = Open("u.dat", file);
  ASSERT_GT(id, 0);
  EXPECT_EQ(ReadAll(file, id), "abc");
  ASSERT_EQ(Close(file, id), 0);

  ASSERT_EQ(list_.DeleteSharedFile(Name("u.dat"), InMemory()), 0);
  EXPECT_FALSE(list_.SharedFileExists(Name("u.dat"), InMemory()));
  EXPECT_EQ(Open("u.dat", file), kNotFound);
  // Deleting drops a memory file's entry too, which a close alone would have kept.
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_P(FileListTest, RenameNeverTakesTheNameOfAnotherFile) {
  TAbstractFile* a = nullptr;
  TAbstractFile* b = nullptr;
  ASSERT_EQ(Close(a, Create("a.dat", a)), 0);
  ASSERT_EQ(Close(b, Create("b.dat", b)), 0);
  // Only the sign is checked, so any error code will do. What counts is that both names still
  // exist afterwards.
  EXPECT_LT(list_.RenameSharedFile(Name("a.dat"), InMemory(), Name("b.dat")), 0);
  EXPECT_TRUE(list_.SharedFileExists(Name("a.dat"), InMemory()));
  EXPECT_TRUE(list_.SharedFileExists(Name("b.dat"), InMemory()));
}

TEST_P(FileListTest, CreatingAgainStartsEmpty) {
  TAbstractFile* file = nullptr;
  int32_t id = Create("t.dat", file);
  ASSERT_EQ(file->Write(id, "abcdef", 6), 6);
  ASSERT_EQ(Close(file, id), 0);
  // The name is still taken by six bytes from the first round. Creating over a closed file is
  // allowed and discards them.
  id = Create("t.dat", file);
  ASSERT_GT(id, 0);
  EXPECT_EQ(file->GetSize(), 0);
  ASSERT_EQ(Close(file, id), 0);
}

TEST_P(FileListTest, CopyOutAndInWithProgress) {
  // 200,000 bytes: three full chunks and one short one.
  std::string bytes(200000, '\0');
  // The term i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each such block by
  // one, so neighbouring blocks differ.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  TAbstractFile* source = nullptr;
  int32_t id = Create("src.dat", source);
  ASSERT_EQ(source->Write(id, bytes.data(), static_cast<int32_t>(bytes.size())), 200000);

  std::vector<int32_t> reports;
  // Captures nothing. The vector travels as the data pointer given to the copy call and comes back
  // with each report.
  auto record = [](void* data, int32_t percent) {
    static_cast<std::vector<int32_t>*>(data)->push_back(percent);
  };
  // A report is made once progress has grown by the step since the last one. Chunks of 65,536
  // bytes give 32, 65, 98 and 100 percent, rounded down. With a step of 30 the final 100 is only 2
  // above 98 and is left out, while a step of 0 reports each chunk.
  ASSERT_EQ(list_.CopyFileOut(source, id, Name("dst.dat"), InMemory(), 30, record, &reports), 0);
  EXPECT_EQ(reports, (std::vector<int32_t>{32, 65, 98}));
  reports.clear();
  ASSERT_EQ(list_.CopyFileOut(source, id, Name("all.dat"), InMemory(), 0, record, &reports), 0);
  EXPECT_EQ(reports, (std::vector<int32_t>{32, 65, 98, 100}));

  TAbstractFile* copy = nullptr;
  // This shared open works only because the copy has closed the target it created.
  int32_t copyId = Open("dst.dat", copy);
  ASSERT_GT(copyId, 0);
  // The source handle stood at its end after the write, so equal contents show that the copy does
  // not start from the caller's position.
  EXPECT_EQ(ReadAll(copy, copyId), bytes);
  ASSERT_EQ(Close(copy, copyId), 0);

  // Copying a short file in replaces the whole contents, tail included.
  TAbstractFile* small = nullptr;
  int32_t smallId = Create("small.dat", small);
  ASSERT_EQ(small->Write(smallId, "xyz", 3), 3);
  // The copy-in below needs the file for itself, so this handle has to be closed first.
  ASSERT_EQ(Close(small, smallId), 0);
  ASSERT_EQ(list_.CopyFileIn(source, id, Name("small.dat"), InMemory(), 100, nullptr, nullptr), 0);
  // The target shrinks from 200,000 bytes to 3.
  EXPECT_EQ(ReadAll(source, id), "xyz");
  // The source of a copy-in is opened exclusively: this file itself cannot be one.
  EXPECT_EQ(list_.CopyFileIn(source, id, Name("src.dat"), InMemory(), 100, nullptr, nullptr),
            kInUse);
  EXPECT_EQ(list_.CopyFileIn(source, id, Name("none.dat"), InMemory(), 100, nullptr, nullptr),
            kNotFound);
  ASSERT_EQ(Close(source, id), 0);
}

TEST(FileListMemoryTest, MemoryFilesOutliveTheirLastClose) {
  TFileList list;
  TAbstractFile* file = nullptr;
  int32_t id = list.CreateSharedFile("book", true, false, file);
  ASSERT_EQ(file->Write(id, "pages", 5), 5);
  ASSERT_EQ(list.CloseSharedFile(file, true, id), 0);
  EXPECT_EQ(list.Count(), 1u);
  // The object itself survives the close, so the pointer may still be used here and is compared
  // with the next open.
  EXPECT_EQ(file->OpenCount(), 0);

  // Both start as true so that the checks below prove the open sets them to false.
  bool readOnly = true;
  bool readOnlyAttribute = true;
  TAbstractFile* again = nullptr;
  // Spaces around the name and its case are ignored, so this finds "book".
  id = list.OpenSharedFile("  BOOK ", {.InMemory = true}, readOnly, readOnlyAttribute, again);
  ASSERT_GT(id, 0);
  EXPECT_EQ(again, file);
  EXPECT_FALSE(readOnly);
  EXPECT_FALSE(readOnlyAttribute);
  char buffer[8] = {};
  // Asks for 8 bytes and gets the 5 there are, from the start, as a new handle begins at position
  // 0. The zeroed buffer supplies the terminator for the string comparison.
  EXPECT_EQ(again->Read(id, buffer, 8), 5);
  EXPECT_STREQ(buffer, "pages");
  EXPECT_TRUE(list.SharedFileExists("Book", true));
  // ANSI letters beyond ASCII fold as well (\xE9 is \xC9 in capitals, \xFF is \x9F).
  TAbstractFile* accented = nullptr;
  ASSERT_EQ(list.CloseSharedFile(accented, true,
                                 list.CreateSharedFile("caf\xE9\xFF", true, false, accented)),
            0);
  EXPECT_TRUE(list.SharedFileExists("CAF\xC9\x9F", true));
  // Folding changes case only: a plain E does not match the accented letter.
  EXPECT_FALSE(list.SharedFileExists("CAFE\x9F", true));
  ASSERT_EQ(list.DeleteSharedFile("caf\xC9\xFF", true), 0);
  // A memory file and a physical file of one name are different files.
  EXPECT_FALSE(list.SharedFileExists("book", false));
  ASSERT_EQ(list.CloseSharedFile(again, true, id), 0);

  // Temporary memory files are kept as well, until deleted by name.
  id = list.CreateSharedFile("scratch", true, true, file);
  ASSERT_EQ(list.CloseSharedFile(file, true, id), 0);
  EXPECT_TRUE(list.SharedFileExists("scratch", true));
  ASSERT_EQ(list.DeleteSharedFile("scratch", true), 0);
  EXPECT_FALSE(list.SharedFileExists("scratch", true));
  // A null file is answered with the not-found code.
  EXPECT_EQ(list.CloseSharedFile(nullptr, true, 1), kNotFound);
}

TEST(FileListPhysicalTest, ObjectsGoWithTheLastHandle) {
  test::TTestDir dir;
  TFileList list;
  TAbstractFile* file = nullptr;
  int32_t id = list.CreateSharedFile(dir.Engine("t.dat"), false, false, file);
  ASSERT_GT(id, 0);
  ASSERT_EQ(list.CloseSharedFile(file, false, id), 0);
  // The last close removes a physical file's entry, so the existence check below has to look at
  // the disk.
  EXPECT_EQ(list.Count(), 0u);
  // Still there on disk, and found there.
  EXPECT_TRUE(list.SharedFileExists(dir.Engine("t.dat"), false));
  EXPECT_FALSE(list.SharedFileExists(dir.Path(), false));  // folders are not files

  // A temporary file goes when its last handle closes, created or opened.
  id = list.CreateSharedFile(dir.Engine("tmp.dat"), false, true, file);
  ASSERT_GT(id, 0);
  ASSERT_EQ(list.CloseSharedFile(file, false, id), 0);
  // Asks the disk directly, since an empty registry would not prove that the file is gone.
  EXPECT_FALSE(os::FileExists(dir.Engine("tmp.dat")));

  // The stream is a temporary object that closes at the end of the statement, so the byte is on
  // disk before the open.
  std::ofstream(dir.Native("tmp2.dat")) << "x";
  bool readOnly = false;
  bool readOnlyAttribute = false;
  // The flag given at open is enough for the file to be deleted at the close, although the list
  // did not create it.
  id = list.OpenSharedFile(dir.Engine("tmp2.dat"), {.Temporary = true}, readOnly, readOnlyAttribute,
                           file);
  ASSERT_GT(id, 0);
  ASSERT_EQ(list.CloseSharedFile(file, false, id), 0);
  EXPECT_FALSE(os::FileExists(dir.Engine("tmp2.dat")));

  // A failed create leaves nothing behind.
  EXPECT_EQ(list.CreateSharedFile(dir.Engine("no\\such\\t.dat"), false, false, file), kNotFound);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace dorv
