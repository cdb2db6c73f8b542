// Creating tables and the single table operations, checked on the bytes of the files written:
// headers and descriptors, the full-text settings in the index file's parameter pages, emptying,
// deleting, renaming, and building and dropping secondary indexes over stored records.
#include "engine/cursor/TableCreation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/IndexFile.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using namespace field_subtype;
using testing::CodeOf;
using testing::Field;
using testing::Index;

// Reads four bytes, lowest first, with no alignment needed; b must reach at + 4. Each byte is
// widened to unsigned before the shift, because a high byte of 0x80 or more shifted by 24 would
// not fit a signed int. FF FF FF FF reads as -1.
int32_t I32(const std::vector<uint8_t>& b, size_t at) {
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}
int I16(const std::vector<uint8_t>& b, size_t at) { return int16_t(b[at] | b[at + 1] << 8); }
// The byte at this offset is the length and the characters follow it, so "ByName" is stored as 6
// and then six letters.
std::string Short(const std::vector<uint8_t>& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at + 1), b[at]);
}

// The guide table: id (auto-increment), pdfname (string of 100), text (memo).
TStructureParams Guide() {
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc), Field(2, "pdfname", kString, 0, 100),
              Field(3, "text", kBlob, kMemo)};
  p.primaryIndex = Index("", {1});
  p.secondaryIndexes = {Index("ByName", {2}, false)};
  p.textIndex.SetKeyFields({3});
  return p;
}

// Descriptor n starts at 14 + 120 x n. The primary index is at 14, the first secondary at 134, and
// the text index, descriptor 32, at 3854; the area behind it begins at 3974.
constexpr size_t kDesc = 14;  // index descriptors in the index file header
constexpr size_t kDescSize = 120;
constexpr size_t kPage = 4096;

class CreateTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dorv-create-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the pattern is a local array. The
    // folder is new for each test, so the same table name can be used in all of them.
    folder_ = mkdtemp(pattern);
    dir_ = session_.OpenDirectory("Guides", folder_);
  }
  void TearDown() override {
    session_.CloseDirectory(dir_);
    std::filesystem::remove_all(folder_);
  }
  TTableTarget Target(const std::string& name = "Guide") {
    return {.directory = dir_, .tableName = name};
  }
  // Reads the file as it is on disk, so tests call it while the table is closed. A missing file
  // gives an empty vector.
  std::vector<uint8_t> Bytes(const std::string& file) {
    std::ifstream in(folder_ + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Patch(const std::string& file, size_t at, std::vector<uint8_t> bytes) {
    // Opening for both reading and writing keeps the existing contents; writing alone would
    // truncate the file. Only the given bytes at the given offset are replaced and the size stays
    // the same as long as they lie inside the file.
    std::fstream f(folder_ + "/" + file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  bool Exists(const std::string& file) { return std::filesystem::exists(folder_ + "/" + file); }

  // Opens the table and hands it to `use`; the table is closed afterwards.
  void WithTable(const std::function<void(TDataTable&)>& use, const std::string& name = "Guide") {
    TDataTable* table = nullptr;
    ASSERT_NO_THROW(dir_->OpenTable(name, {.Exclusive = true}, table));
    try {
      use(*table);
    } catch (...) {
      // The table is closed before the exception travels on. The damage test relies on both:
      // CodeOf has to see the error, and the table has to be free to be opened again for the next
      // case.
      dir_->CloseTable(table);
      throw;
    }
    ASSERT_NO_THROW(dir_->CloseTable(table));
  }
  TextIndexSettings LoadSettings(const std::string& name = "Guide") {
    TextIndexSettings s;
    // Opens the table anew on each call, so the settings come from what was written and not from
    // an object a test still holds.
    WithTable([&](TDataTable& t) { s = LoadTextIndexSettings(t.IndexFile(), 0, 0, t.TableName()); }, name);
    return s;
  }
  // Appends live records with the given names (field 2 of Guide-like tables).
  void Append(const std::vector<std::string>& names, const std::string& table = "Guide") {
    // Writes to the data file directly and adds no index keys. Tests use this to show that
    // CreateIndex keys records that are already stored, and that other indexes do not have them.
    WithTable(
        [&](TDataTable& t) {
          const uint16_t offset = t.GetFieldDesc(2).Offset();
          for (const std::string& name : names) {
            TRecord* r = nullptr;
            ASSERT_TRUE(t.DataFile().AllocateRecord(nullptr, r));
            // The name is copied without an ending zero, so the image has to be cleared before:
            // IndexOverManyPagesIsInKeyOrder reads the name back as a C string.
            r->Clear(true);
            r->SetStatus(record_image::kLive);
            // The byte at the field's offset marks the value as present and the text starts one
            // byte later. The field holds 100 characters, and this helper does not check that a
            // name fits.
            r->Image()[offset] = 1;
            std::memcpy(r->Image() + offset + 1, name.data(), name.size());
            r->SetDirty(true);
            t.DataFile().UnpinRecord(r);
            // AllocateRecord works on the data file, while the live count is kept in the index
            // file, so the helper has to raise it itself.
            t.IndexFile().IncLiveCount();
          }
        },
        table);
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string folder_;
};

TEST_F(CreateTableTest, WritesHeaderDescriptorsAndSettingsPage) {
  TStructureParams p = Guide();
  p.blobBlockSize = 1024;
  p.description = "Guide book";
  p.userMajorVersion = 2;
  p.userMinorVersion = 3;
  CreateTable(Target(), p);

  const auto dat = Bytes("Guide.DAT");
  // 127 bytes of header and three descriptors of 768 bytes make 2431; with no records stored,
  // nothing follows them.
  ASSERT_EQ(dat.size(), 127u + 3 * 768);
  EXPECT_EQ(I32(dat, 4), 1024);      // BLOB block size
  EXPECT_EQ(dat[8], 5);              // version
  EXPECT_EQ(I32(dat, 9), 0);         // no free record
  EXPECT_EQ(I32(dat, 13), 1);        // next record
  EXPECT_EQ(I16(dat, 21), 120);      // record size 9 + 102 + 9
  EXPECT_EQ(I16(dat, 23), 3);        // fields
  EXPECT_EQ(I16(dat, 25), 1);        // BLOB fields
  EXPECT_EQ(Short(dat, 35), "Guide book");
  EXPECT_EQ(dat[86], 0);
  EXPECT_EQ(I16(dat, 107), 2);
  EXPECT_EQ(I16(dat, 109), 3);
  struct {
    // Descriptors start at 127, 895 and 1663, each 768 bytes on. The value offsets follow from the
    // sizes: id at 5 takes 4 bytes, pdfname at 9 takes a flag and 101 bytes, text at 111 a flag
    // and 8, which ends at 120.
    size_t at;
    int number;
    const char* name;
    int type, subtype, size, storage, offset;
  } fields[] = {{127, 1, "id", 6, 29, 0, 4, 5}, {895, 2, "pdfname", 1, 0, 100, 101, 9}, {1663, 3, "text", 3, 22, 0, 8, 111}};
  for (const auto& f : fields) {
    EXPECT_EQ(I16(dat, f.at), f.number);
    EXPECT_EQ(Short(dat, f.at + 2), f.name);
    EXPECT_EQ(dat[f.at + 84], f.type);
    EXPECT_EQ(dat[f.at + 85], f.subtype);
    EXPECT_EQ(dat[f.at + 86], f.size);
    EXPECT_EQ(dat[f.at + 88], f.storage);
    EXPECT_EQ(I16(dat, f.at + 90), f.offset);
  }

  const auto idx = Bytes("Guide.IDX");
  // The header is page 0 and the settings take page 1, which is why the next free page read below
  // is 2.
  ASSERT_EQ(idx.size(), 2 * kPage);  // header and one parameter page
  EXPECT_EQ(I32(idx, 9), 2);         // next page
  EXPECT_EQ(idx[13], 1);             // one secondary index
  const size_t primary = kDesc, byName = kDesc + kDescSize, text = kDesc + 32 * kDescSize;
  EXPECT_EQ(Short(idx, primary), "");
  EXPECT_EQ(I16(idx, primary + 31), 5);
  EXPECT_EQ(idx[primary + 35], 1);
  EXPECT_EQ(idx[primary + 37], 1);
  EXPECT_EQ(I16(idx, primary + 54), 1);
  EXPECT_EQ(Short(idx, byName), "ByName");
  // The key part is 102 bytes, the flag and the 101 bytes of storage. This index is not unique,
  // which adds 4; the unique index in CreateIndexKeysLiveRecordsAndDropIndexRemovesIt has 102
  // alone.
  EXPECT_EQ(I16(idx, byName + 31), 102 + 4);
  EXPECT_EQ(idx[byName + 35], 0);
  EXPECT_EQ(I16(idx, byName + 54), 2);
  EXPECT_EQ(Short(idx, text), "Sys Text");
  EXPECT_EQ(I16(idx, text + 31), 68);
  EXPECT_EQ(idx[text + 37], 1);
  EXPECT_EQ(I16(idx, text + 54), 3);
  EXPECT_EQ(I32(idx, text + 96), 1);  // the settings chain starts at page 1
  EXPECT_EQ(idx[3978], 0);            // slots are reused: there is a primary index

  // Page 1: raw, no next page; the 22 default stop words in order, then the two sets.
  EXPECT_EQ(idx[kPage], 4);
  EXPECT_EQ(I32(idx, kPage + 7), 0);
  const size_t data = kPage + 13;
  // The chain's data starts with a count, followed by a 4-byte length and the letters for each
  // word. The first word "A" thus has its length at data + 4 and its letter at data + 8, and "AN"
  // has its length at data + 9.
  EXPECT_EQ(I32(idx, data), 22);
  EXPECT_EQ(I32(idx, data + 4), 1);
  EXPECT_EQ(idx[data + 8], 'A');
  EXPECT_EQ(I32(idx, data + 9), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&idx[data + 13]), 2), "AN");
  // Starts behind the count and steps over 4 bytes of length plus the letters for each of the 22
  // words. It ends at the length of the first character set: 32 bytes, one bit for each of the 256
  // characters.
  size_t at = data + 4;
  for (int i = 0; i < 22; ++i) at += 4 + size_t(I32(idx, at));
  EXPECT_EQ(I32(idx, at), 32);
  const TCharSet space = DefaultSpaceChars(), include = DefaultIncludeChars();
  EXPECT_EQ(std::memcmp(&idx[at + 4], space.Bits.data(), 32), 0);
  // The second set begins 36 bytes after the first, behind that one's 4-byte length and 32 bytes
  // of bits.
  EXPECT_EQ(I32(idx, at + 36), 32);
  EXPECT_EQ(std::memcmp(&idx[at + 40], include.Bits.data(), 32), 0);

  EXPECT_TRUE(Exists("Guide.BLB"));
  WithTable([](TDataTable& t) { EXPECT_NO_THROW(t.VerifyStructure()); });
}

TEST_F(CreateTableTest, NoPrimaryIndexTurnsOnNoReuse) {
  TStructureParams p = Guide();
  p.primaryIndex.SetKeyFields({});
  // The empty key list has to be allowed explicitly. The byte at 3978, which is 0 for a table with
  // a primary index, is then 1.
  p.allowNoPrimary = true;
  CreateTable(Target(), p);
  const auto idx = Bytes("Guide.IDX");
  EXPECT_EQ(I16(idx, kDesc + 31), 0);
  EXPECT_EQ(idx[3978], 1);
}

TEST_F(CreateTableTest, PreconditionsAndExistingTables) {
  // Each refused call changes one thing on a fresh target or structure, so the code returned
  // belongs to that condition.
  TTableTarget shared = Target();
  shared.exclusive = false;
  EXPECT_EQ(CodeOf([&] { CreateTable(shared, Guide()); }), DORV_NEEDEXCLACCESS);
  TTableTarget readOnly = Target();
  readOnly.readOnly = true;
  EXPECT_EQ(CodeOf([&] { CreateTable(readOnly, Guide()); }), DORV_OSEACCES);
  TStructureParams bad = Guide();
  // A field name may not start with a digit.
  bad.fields[1].name = "2nd";
  EXPECT_EQ(CodeOf([&] { CreateTable(Target(), bad); }), DORV_INVALIDFIELDNAME);
  EXPECT_FALSE(Exists("Guide.DAT"));  // validation runs before any file is made

  CreateTable(Target(), Guide());
  // A name given with the .DAT extension means the same table, so this collides with Guide.
  EXPECT_EQ(CodeOf([&] { CreateTable(Target("Guide.DAT"), Guide()); }), DORV_TABLEEXISTS);

  // Overwriting replaces the whole table: the new structure has no BLOB file.
  TStructureParams plain;
  plain.fields = {Field(1, "code", kInteger)};
  plain.primaryIndex = Index("", {1});
  // Without this flag the call would be refused like the one above.
  plain.overwrite = true;
  CreateTable(Target(), plain);
  EXPECT_EQ(I16(Bytes("Guide.DAT"), 23), 1);
  EXPECT_FALSE(Exists("Guide.BLB"));
}

TEST_F(CreateTableTest, GivenSettingsSpanPagesAndReadBack) {
  TStructureParams p = Guide();
  std::vector<std::string> words;
  // All words are 12 letters long, from STOPWORD1000 to STOPWORD2199, so they are already in
  // sorted order. The list is kept sorted when stored, and the comparison by position below
  // depends on that.
  for (int i = 0; i < 1200; ++i) words.push_back("STOPWORD" + std::to_string(1000 + i));  // 16 bytes each
  p.stopWords = words;
  p.spaceChars.Add(' ');
  for (int c = 'a'; c <= 'z'; ++c) p.includeChars.Add(uint8_t(c));
  CreateTable(Target(), p);

  const TextIndexSettings s = LoadSettings();
  ASSERT_EQ(s.StopWords.Count(), 1200);
  for (int i = 0; i < 1200; ++i) EXPECT_EQ(s.StopWords[i], words[size_t(i)]);
  EXPECT_EQ(s.SpaceChars, p.spaceChars);
  EXPECT_EQ(s.IncludeChars, p.includeChars);

  // 4 + 1200 x 16 + 72 bytes, 255 words to a page: five pages linked 1 -> 2 -> ... -> 5.
  const auto idx = Bytes("Guide.IDX");
  // The total is 19,276 bytes. A page has 4,096 - 13 = 4,083 bytes for data, so four pages are too
  // few and five are needed; with the header page the file has six.
  ASSERT_EQ(idx.size(), 6 * kPage);
  // Each page links to the next one and the fifth ends the chain with 0.
  for (int page = 1; page <= 5; ++page) {
    EXPECT_EQ(idx[size_t(page) * kPage], 4) << page;
    EXPECT_EQ(I32(idx, size_t(page) * kPage + 7), page < 5 ? page + 1 : 0) << page;
  }
  // Each length and each word is placed on its own: word 254's length is the last item of page 1
  // (offset 4,068), and the word itself, which would reach offset 4,084, starts page 2.
  EXPECT_EQ(I32(idx, kPage + 13 + 4068), 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&idx[2 * kPage + 13]), 12), words[254]);
  EXPECT_EQ(I32(idx, 2 * kPage + 13 + 12), 12);

  // A shorter list rewrites the chain in place.
  WithTable([&](TDataTable& t) {
    TTextIndexStore store(t.IndexFile(), 0, 0, t.TableName());
    const std::vector<std::string> few = {"ONLY"};
    store.Set(&few, DefaultSpaceChars(), DefaultIncludeChars());
    store.Save();
  });
  // One word and the two sets fit on a single page, yet the file keeps its six pages: saving
  // reuses the chain and does not shorten the file.
  EXPECT_EQ(Bytes("Guide.IDX").size(), 6 * kPage);
  const TextIndexSettings again = LoadSettings();
  ASSERT_EQ(again.StopWords.Count(), 1);
  EXPECT_EQ(again.StopWords[0], "ONLY");
}

TEST_F(CreateTableTest, EmptyStopWordListIsKeptAndMissingChainMeansDefaults) {
  TStructureParams p = Guide();
  // An empty list differs from no list at all. Guide leaves stopWords unset and gets the 22
  // defaults, while a list without words is stored as such and reads back as 0 words.
  p.stopWords = std::vector<std::string>{};
  CreateTable(Target(), p);
  const TextIndexSettings s = LoadSettings();
  EXPECT_EQ(s.StopWords.Count(), 0);
  EXPECT_EQ(s.SpaceChars, DefaultSpaceChars());

  // Offset 3950 holds the first page of the settings chain. Zero there means that no chain exists,
  // so loading falls back to the default words, even though page 1 is still in the file.
  Patch("Guide.IDX", kDesc + 32 * kDescSize + 96, {0, 0, 0, 0});
  const TextIndexSettings defaults = LoadSettings();
  EXPECT_EQ(defaults.StopWords.Count(), 22);
}

TEST_F(CreateTableTest, DamagedChainIsIndexCorrupt) {
  CreateTable(Target(), Guide());
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } damage[] = {
      {"page type", kPage, {2}},
      {"negative count", kPage + 13, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"word of 4,084 bytes", kPage + 17, {0xF4, 0x0F, 0, 0}},
      {"more words than the page holds, no next page", kPage + 13, {0x00, 0x10, 0, 0}},
      {"link outside the file", kPage + 7, {9, 0, 0, 0}},
  };
  // The whole undamaged file is written back before each case, so the kinds of damage do not add
  // up and each error comes from its own case.
  const auto original = Bytes("Guide.IDX");
  for (const auto& d : damage) {
    Patch("Guide.IDX", 0, original);
    // A page holds 4,083 data bytes, so the word length 0x0FF4, or 4,084, is one byte more than
    // could ever fit.
    Patch("Guide.IDX", d.at, d.bytes);
    // The 22 words fit on page 1, so a wrong link alone would not be followed. Raising the count
    // to 0x1000, or 4,096 words, makes the loader run out of data and go to page 9.
    if (std::string(d.what) == "link outside the file") Patch("Guide.IDX", kPage + 13, {0x00, 0x10, 0, 0});
    EXPECT_EQ(CodeOf([&] { LoadSettings(); }), DORV_INDEXCORRUPT) << d.what;
  }
}

TEST_F(CreateTableTest, EmptyKeepsSettingsAndDropsRecords) {
  TStructureParams p = Guide();
  p.stopWords = std::vector<std::string>{"KEEP", "ME"};
  CreateTable(Target(), p);
  Append({"a.pdf", "b.pdf"});
  // Two records of 120 bytes are added to the 2,431 bytes of header and descriptors.
  EXPECT_EQ(Bytes("Guide.DAT").size(), 127u + 3 * 768 + 2 * 120);

  EmptyTable(Target());
  const auto dat = Bytes("Guide.DAT");
  EXPECT_EQ(dat.size(), 127u + 3 * 768);
  // The next record number is back at 1, as in a new table, and the live count at 3974 is 0.
  EXPECT_EQ(I32(dat, 13), 1);
  const auto idx = Bytes("Guide.IDX");
  EXPECT_EQ(I32(idx, 3974), 0);
  // The chain still starts at page 1, so emptying removes keys and records but carries the
  // full-text settings over.
  EXPECT_EQ(I32(idx, kDesc + 32 * kDescSize + 96), 1);
  const TextIndexSettings s = LoadSettings();
  ASSERT_EQ(s.StopWords.Count(), 2);
  EXPECT_EQ(s.StopWords[0], "KEEP");

  TTableTarget shared = Target();
  shared.exclusive = false;
  EXPECT_EQ(CodeOf([&] { EmptyTable(shared); }), DORV_NEEDEXCLACCESS);
}

TEST_F(CreateTableTest, DeleteAndRename) {
  CreateTable(Target(), Guide());
  CreateTable(Target("Other"), Guide());
  TTableTarget open = Target();
  // The flag is set by hand and no cursor exists, so the refusal comes from the target alone and
  // not from a file in use.
  open.cursorOpen = true;
  EXPECT_EQ(CodeOf([&] { DeleteTable(open); }), DORV_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { RenameTable(open, "New"); }), DORV_TABLEOPEN);
  // Renaming over another table would destroy it.
  EXPECT_EQ(CodeOf([&] { RenameTable(Target(), "Other"); }), DORV_TABLEEXISTS);
  EXPECT_EQ(CodeOf([&] { RenameTable(Target("Missing"), "New"); }), DORV_OSENOENT);

  // All three files have to move together, since the table cannot be opened again under the new
  // name without them; LoadSettings then reads the chain through the renamed index file.
  RenameTable(Target(), "Renamed");
  EXPECT_FALSE(Exists("Guide.DAT"));
  EXPECT_TRUE(Exists("Renamed.DAT") && Exists("Renamed.IDX") && Exists("Renamed.BLB"));
  EXPECT_EQ(LoadSettings("Renamed").StopWords.Count(), 22);

  // A table in use cannot go.
  WithTable([&](TDataTable&) { EXPECT_EQ(CodeOf([&] { DeleteTable(Target("Renamed")); }), DORV_OSEACCES); },
            "Renamed");
  DeleteTable(Target("Renamed"));
  EXPECT_FALSE(Exists("Renamed.DAT") || Exists("Renamed.IDX") || Exists("Renamed.BLB"));
  EXPECT_EQ(CodeOf([&] { DeleteTable(Target("Renamed")); }), DORV_OSENOENT);
}

// Slot numbers of index n in key order (a single root leaf).
std::vector<int32_t> LeafSlots(TDataTable& t, int n) {
  std::vector<int32_t> slots;
  TPage* root = t.IndexFile().GetRootPage(n);
  // An index without keys may have no root page, which gives an empty list here. Entries on a page
  // are numbered from 1, not from 0.
  if (!root) return slots;
  TPinnedPage page(t.IndexFile(), root);
  EXPECT_TRUE(page->IsLeaf());
  for (int i = 1; i <= page->entryCount; ++i) slots.push_back(page->EntryValue(i));
  return slots;
}

TEST_F(CreateTableTest, CreateIndexKeysLiveRecordsAndDropIndexRemovesIt) {
  CreateTable(Target(), Guide());
  // The names land in slots 1 to 4 in this order, so the slot lists below can be read as names.
  Append({"delta", "alpha", "charlie", "bravo"});
  WithTable([](TDataTable& t) {  // slot 3 deleted: not keyed
    TRecord* r = nullptr;
    ASSERT_TRUE(t.DataFile().GetRecord(nullptr, 3, data_file::kForward, false, false, r));
    // The freed record is marked dirty before it is unpinned, so that its new status is kept. The
    // index built afterwards has to leave out slot 3, charlie.
    t.DataFile().FreeRecord(r);
    r->SetDirty(true);
    t.DataFile().UnpinRecord(r);
  });

  // The blanks around the name are trimmed before it is stored, as the check for "Names" shows.
  TIndexDesc desc = Index(" Names ", {2}, true);
  desc.SetDescending(true);
  // ByName already has number 1, so the new index gets 2, which is also its number in the calls
  // below.
  EXPECT_EQ(CreateIndex(Target(), desc), 2);
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.IndexCount(), 2);
    const TIndexDesc d = t.GetIndexDesc(2);
    EXPECT_EQ(d.Name(), "Names");
    EXPECT_EQ(d.KeyLength(), 102);
    EXPECT_TRUE(d.Descending());
    EXPECT_EQ(LeafSlots(t, 2), (std::vector<int32_t>{1, 4, 2}));  // delta, bravo, alpha
    EXPECT_NO_THROW(t.VerifyStructure());
  });

  // Index names are compared without regard to case, so "names" collides with "Names". The next
  // calls are refused because field 3 is a memo, because there is no key field, and because the
  // table has no field 7.
  EXPECT_EQ(CodeOf([&] { CreateIndex(Target(), Index("names", {2})); }), DORV_INDEXEXISTS);
  EXPECT_EQ(CodeOf([&] { CreateIndex(Target(), Index("Memo", {3})); }), DORV_SEARCHCOLREQD);
  EXPECT_EQ(CodeOf([&] { CreateIndex(Target(), Index("None", {})); }), DORV_INVALIDKEY);
  EXPECT_EQ(CodeOf([&] { CreateIndex(Target(), Index("Ghost", {7})); }), DORV_INVALIDIDXDESC);

  DropIndex(Target(), 1);  // ByName goes; Names moves down to 1
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.IndexCount(), 1);
    EXPECT_EQ(t.GetIndexDesc(1).Name(), "Names");
    // The same slots in the same order show that the keys moved with the descriptor from number 2
    // to number 1.
    EXPECT_EQ(LeafSlots(t, 1), (std::vector<int32_t>{1, 4, 2}));
  });
  // Number 0 is the primary index, which DropIndex does not remove. One secondary index is left by
  // now, so 5 is outside the range.
  EXPECT_EQ(CodeOf([&] { DropIndex(Target(), 0); }), DORV_INVALIDINDEXDELETE);
  EXPECT_EQ(CodeOf([&] { DropIndex(Target(), 5); }), DORV_INDEXLIMIT);
}

TEST_F(CreateTableTest, UniqueIndexOverDuplicatesIsRefusedWhole) {
  CreateTable(Target(), Guide());
  Append({"same", "other", "same"});
  // Taken after the records were added, since Append changes the live count in this file. The
  // refused call must leave it equal byte for byte.
  const auto before = Bytes("Guide.IDX");
  EXPECT_EQ(CodeOf([&] { CreateIndex(Target(), Index("Unique", {2}, true)); }), DORV_KEYVIOL);
  EXPECT_EQ(Bytes("Guide.IDX"), before);  // checked before anything was written
  WithTable([](TDataTable& t) {
    EXPECT_EQ(t.IndexCount(), 1);
    EXPECT_FALSE(t.IndexExists("Unique"));
  });
  // A non-unique index takes the same values.
  EXPECT_EQ(CreateIndex(Target(), Index("Plain", {2}, false)), 2);
  WithTable([](TDataTable& t) { EXPECT_EQ(LeafSlots(t, 2).size(), 3u); });
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST_F(CreateTableTest, StoreWritesOnlyChangedSettings) {
  TDataTable* table = nullptr;
  TTableStructure plain;
  plain.fields.push_back(TFieldDesc::Make(1, "code", kInteger, 0));
  // Calls the directory directly instead of the CreateTable function used elsewhere, which writes
  // settings. This is how a table without a settings chain comes about.
  ASSERT_NO_THROW(dir_->CreateTable("Plain", false, false, plain, table));  // no settings chain
  ASSERT_NO_THROW(dir_->CloseTable(table));
  WithTable(
      [](TDataTable& t) {
        TTextIndexStore store(t.IndexFile(), 0, 0, t.TableName());
        // Asking for the words loads the settings. With no chain the defaults are given, and as
        // loading does not count as a change, the Save below writes nothing and the parameter page
        // stays 0.
        EXPECT_EQ(store.GetStopWords().Count(), 22);
        EXPECT_TRUE(store.Loaded());
        EXPECT_FALSE(store.Changed());
        store.Save();
        EXPECT_EQ(t.IndexFile().ParameterPage(kTextIndex), 0);  // the defaults are not written
        // Setting values counts as a change. Save then creates the chain on page 1, the first page
        // behind the header, and clears the changed mark.
        store.Set(nullptr, DefaultSpaceChars(), DefaultIncludeChars());
        EXPECT_TRUE(store.Changed());
        store.Save();
        EXPECT_FALSE(store.Changed());
        EXPECT_EQ(t.IndexFile().ParameterPage(kTextIndex), 1);
      },
      "Plain");
  EXPECT_EQ(LoadSettings("Plain").StopWords.Count(), 0);  // a null list clears the stop words
}

TEST(CreateMemoryTableTest, InMemoryTablesKeepTheirSettings) {
  TDataSession session;
  // The directory has an empty path because nothing is written to disk; the inMemory flag in the
  // target and in the open options selects the table in memory.
  TDataDirectory* memory = session.OpenDirectory("Memory", "");
  const TTableTarget target{.directory = memory, .tableName = "session42", .inMemory = true};
  TStructureParams p = Guide();
  p.stopWords = std::vector<std::string>{"ZEBRA", "APPLE"};
  CreateTable(target, p);
  EXPECT_TRUE(memory->TableExists("session42", true));
  EXPECT_EQ(CodeOf([&] { CreateTable(target, Guide()); }), DORV_TABLEEXISTS);

  TDataTable* table = nullptr;
  ASSERT_NO_THROW(memory->OpenTable("session42", {.InMemory = true, .Exclusive = true}, table));
  const TextIndexSettings s = LoadTextIndexSettings(table->IndexFile(), 0, 0, table->TableName());
  ASSERT_NO_THROW(memory->CloseTable(table));
  ASSERT_EQ(s.StopWords.Count(), 2);
  EXPECT_EQ(s.StopWords[0], "APPLE");  // kept sorted
  // No fixture cleans up here, so the test deletes its table itself before the directory is
  // closed.
  DeleteTable(target);
  EXPECT_FALSE(memory->TableExists("session42", true));
  session.CloseDirectory(memory);
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST_F(CreateTableTest, IndexOverManyPagesIsInKeyOrder) {
  CreateTable(Target(), Guide());
  std::vector<std::string> names;
  // 3001 is prime and does not divide 7919, so the 3000 numbers are all different and arrive out
  // of order: n0, n1917, n833 and so on.
  for (int i = 0; i < 3000; ++i) names.push_back("n" + std::to_string((i * 7919) % 3001));
  Append(names);
  ASSERT_EQ(CreateIndex(Target(), Index("Names", {2}, false)), 2);
  WithTable([&](TDataTable& t) {
    const std::vector<TFieldDesc>& fields = t.DataFile().FieldDescs();
    TKeyOrder order;
    // Field numbers start at 1 and the vector at 0, hence number - 1. The order has to be loaded
    // and selected before the index can be walked.
    order.Load(2, t.IndexFile().Descriptor(2), [&](int number) { return fields[size_t(number - 1)].data(); });
    TActiveIndex index(t.IndexFile());
    index.Select(order);
    TPinnedPage root(t.IndexFile(), t.IndexFile().GetRootPage(2));
    ASSERT_FALSE(root->IsLeaf());  // the keys fill many leaves
    // The root counts the entries of the whole tree, so all 3000 keys are accounted for even
    // though they lie in several leaves.
    EXPECT_EQ(root->TotalCount(), 3000);
    std::string previous;
    const uint16_t offset = t.GetFieldDesc(2).Offset();
    for (int n = 1; n <= 3000; ++n) {
      // Positions count from 1 to 3000, and each one is sought separately. CurrentValue is the
      // slot of the record that the key belongs to.
      ASSERT_TRUE(index.SeekOrdinal(n));
      TRecord* r = nullptr;
      ASSERT_TRUE(t.DataFile().GetRecord(nullptr, index.CurrentValue(), data_file::kForward, false, false, r));
      // The name is copied into a string while the record is pinned. Names compare as text, so n10
      // comes before n2.
      const std::string name(reinterpret_cast<const char*>(r->Image() + offset + 1));
      t.DataFile().UnpinRecord(r);
      EXPECT_LE(previous, name) << n;
      previous = name;
    }
  });
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST_F(CreateTableTest, EncryptedTableKeepsItsPasswordEnciphered) {
  ASSERT_TRUE(SetEncryptionKey(std::string(64, 'a')));
  // Clears the key when the test body ends, also when a failed ASSERT leaves it early, so that
  // later tests do not run with this key set.
  struct TKeyScope {
    ~TKeyScope() { ClearEncryptionKey(); }
  } keyScope;
  TStructureParams p = Guide();
  p.encrypted = true;
  p.password = "  s3cret ";
  p.description = "Private guide";
  CreateTable(Target(), p);
  const auto dat = Bytes("Guide.DAT");
  EXPECT_EQ(dat[86], 1);
  EXPECT_EQ(dat[87], 6);  // the trimmed password's length
  // A string can hold the zero bytes of the file, so find searches all of it. Neither the password
  // nor the description may appear in readable form.
  const std::string all(dat.begin(), dat.end());
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("Private guide"), std::string::npos);
  WithTable([](TDataTable& t) {
    // Read through the open table with the key still set, both values come back in clear text.
    EXPECT_EQ(t.GetPassword(), "s3cret");
    EXPECT_EQ(t.GetDescription(), "Private guide");
    EXPECT_EQ(LoadTextIndexSettings(t.IndexFile(), 0, 0, t.TableName()).StopWords.Count(), 22);
  });
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST_F(CreateTableTest, ClosedCursorCreatesAndOpensItsTable) {
  TDataCursor cursor(dir_);
  cursor.SetTableName("Guide");
  cursor.SetExclusive(false);
  // TargetOf carries the cursor's directory, table name and access flags over, so the refusal
  // follows from SetExclusive(false) above.
  EXPECT_EQ(CodeOf([&] { CreateTable(TargetOf(cursor), Guide()); }), DORV_NEEDEXCLACCESS);
  cursor.SetExclusive(true);
  CreateTable(TargetOf(cursor), Guide());
  // Append opens the table exclusively itself, so it has to run before the cursor is opened.
  Append({"a.pdf", "b.pdf"});
  cursor.Open();
  EXPECT_EQ(cursor.FieldCount(), 3);
  // TargetOf reports an open cursor as well, so these four operations are refused until Close.
  // CreateIndex below then works on the same cursor's target.
  EXPECT_EQ(CodeOf([&] { DeleteTable(TargetOf(cursor)); }), DORV_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { RenameTable(TargetOf(cursor), "Other"); }), DORV_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { EmptyTable(TargetOf(cursor)); }), DORV_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { DropIndex(TargetOf(cursor), 1); }), DORV_TABLEOPEN);
  cursor.Close();
  EXPECT_EQ(CreateIndex(TargetOf(cursor), Index("Names", {2})), 2);
  cursor.Open();
  cursor.SelectIndexByName("Names");  // the records were stored without keys: only Names has them
  EXPECT_EQ(cursor.RecordCount(), 2);
  cursor.First();
  std::vector<uint8_t> image(size_t(cursor.RecordSize()));
  ASSERT_EQ(cursor.Next(image.data()), 0);
  // The pdfname field starts at offset 9 with its flag byte, so the text begins at 10.
  EXPECT_STREQ(reinterpret_cast<const char*>(image.data() + 10), "a.pdf");
  cursor.Close();
  DeleteTable(TargetOf(cursor));
  EXPECT_FALSE(Exists("Guide.DAT"));
}

// Tables written before descriptor 32 carried compression 3 said 0 there; their word pages are
// the same, so such a table opens, searches and takes new words as before.
TEST_F(CreateTableTest, TextDescriptorWithCompressionZeroStillOpensAndSearches) {
  CreateTable(Target(), Guide());
  const size_t text = kDesc + 32 * kDescSize;
  EXPECT_EQ(Bytes("Guide.IDX")[text + 36], 3);
  EXPECT_EQ(I16(Bytes("Guide.IDX"), text + 31), 68);
  TDataCursor cursor(dir_);
  cursor.SetTableName("Guide");
  cursor.SetExclusive(true);
  // Needs the cursor to be open. The memo is written before InsertRecord, which stores the image
  // that refers to it, so that its words can be keyed with the new record.
  auto insert = [&](const std::string& memo) {
    std::vector<uint8_t> image(size_t(cursor.RecordSize()));
    cursor.InitRecord(image.data());
    uint32_t size = 0;
    ASSERT_EQ(cursor.OpenBlob(3, image.data(), TBlobOpenMode::kWrite, size), 0);
    ASSERT_EQ(cursor.WriteBlob(3, image.data(), 0, uint32_t(memo.size()), memo.data()), 0);
    cursor.InsertRecord(image.data(), true);
  };
  auto matches = [&](const std::string& filter) {
    TFilter* f = AddFilter(cursor, nullptr, filter, {});
    ActivateFilter(cursor, f);
    const int32_t n = cursor.RecordCount();
    // The filter is removed before returning, so the next count starts from all records again and
    // an insert in between meets no active filter.
    RemoveFilter(cursor, f);
    return n;
  };
  cursor.Open();
  insert("the red house");
  insert("a blue car");
  insert("red car");
  cursor.Close();
  // The byte is changed while the cursor is closed, so the Open that follows reads the descriptor
  // with compression 0 over word pages written under 3.
  Patch("Guide.IDX", text + 36, {0});
  cursor.Open();
  // "red" is in the first and third memo and "car" in the second and third, so both give 2. The
  // fourth memo adds another "red", which shows that new words are still keyed.
  EXPECT_EQ(matches("TEXTSEARCH('red' IN text)"), 2);
  EXPECT_EQ(matches("TEXTSEARCH('car' IN text)"), 2);
  insert("red bicycle");
  EXPECT_EQ(matches("TEXTSEARCH('red' IN text)"), 3);
  cursor.Close();
  EXPECT_EQ(Bytes("Guide.IDX")[text + 36], 0);  // opening and writing leave the descriptor alone
}

}  // namespace
}  // namespace dorv
