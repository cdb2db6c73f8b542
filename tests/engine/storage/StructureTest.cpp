// Structure rules: creating the data part, index definitions and verification.
#include <gtest/gtest.h>

#include "engine/storage/DataHeader.h"
#include "engine/storage/TableStructure.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

using test::BookStructure;
using test::ErrorCodeFrom;

// Runs the build into a throwaway header and field list, so a test can check a structure by its
// error code alone. The result is 0 when the structure is accepted.
uint16_t BuildCode(const TTableStructure& s) {
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  return ErrorCodeFrom([&] { BuildDataStructure(s, "t", nullptr, h, fields); });
}

// The same structure is built twice with one more field in between. 128 BLOB fields pass, so the
// refusal of 129 can come from nothing but the added one.
TEST(CreateStructureTest, BlobFieldLimit) {
  TTableStructure s;
  for (int i = 1; i <= 128; ++i)
    s.fields.push_back(TFieldDesc::Make(int16_t(i), "b" + std::to_string(i), field_type::kBlob, 0));
  EXPECT_EQ(BuildCode(s), 0);
  s.fields.push_back(TFieldDesc::Make(129, "b129", field_type::kBlob, 0));
  EXPECT_EQ(BuildCode(s), DORV_BLOBLIMIT);
}

// Each string takes 252 bytes: 250 characters, one more for the stored text and a presence byte.
// The limit is the largest unsigned 16-bit number, so the test builds a record of exactly that
// size and one that is a byte longer.
TEST(CreateStructureTest, RecordSizeLimit) {
  // 9 + 260 x (251 + 1) = 65529; two booleans bring it to 65535, a boolean and 3 bytes to 65536.
  TTableStructure s;
  for (int i = 1; i <= 260; ++i)
    s.fields.push_back(TFieldDesc::Make(int16_t(i), "s" + std::to_string(i), field_type::kString, 0, 250));
  s.fields.push_back(TFieldDesc::Make(261, "b1", field_type::kBoolean, 0));
  // The copy is taken before the last field is added, so both structures share the same 261 fields
  // and differ in field 262 alone.
  TTableStructure atLimit = s;
  atLimit.fields.push_back(TFieldDesc::Make(262, "b2", field_type::kBoolean, 0));
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(atLimit, "t", nullptr, h, fields);
  EXPECT_EQ(h.RecordSize(), 65535);
  // A boolean takes 3 bytes here and this field 4, presence byte included: 65529 + 3 + 4 = 65536.
  s.fields.push_back(TFieldDesc::Make(262, "x", field_type::kBytes, 0, 3));
  EXPECT_EQ(BuildCode(s), DORV_RECTOOBIG);
}

// The auto-increment field lies at offset 5, inside the first 9 bytes that each record has anyway.
// The string then runs from 9 to 111 (102 bytes), the memo from 111 to 120 (9 bytes) and the small
// integer from 120 to 123. The computed field in between adds nothing, otherwise the small integer
// would start later.
TEST(CreateStructureTest, AutoIncAndComputedFieldsTakeNoRecordSpace) {
  TTableStructure s = BookStructure();
  TFieldDesc computed = TFieldDesc::Make(4, "calc", field_type::kInteger, 0);
  computed.SetComputed(true);
  s.fields.push_back(computed);
  s.fields.push_back(TFieldDesc::Make(5, "n", field_type::kSmallInt, 0));
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(s, "t", nullptr, h, fields);
  EXPECT_EQ(fields[0].Offset(), 5);
  EXPECT_EQ(fields[2].Offset(), 111);
  EXPECT_EQ(fields[4].Offset(), 120);
  EXPECT_EQ(h.RecordSize(), 123);
}

// Index rules need the field list to judge key fields, so the book table's fields are built first.
// Each test gets a fixture of its own and so starts with empty descriptors.
class IndexRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDataHeader h;
    BuildDataStructure(BookStructure(), "book", nullptr, h, fields);
  }
  // Key length 10 and root page 99 are marker values. Later checks read them back to see which
  // parts of a given descriptor are taken over and which are reset or ignored.
  static TIndexDesc Index(const std::string& name, std::vector<int16_t> keyFields) {
    TIndexDesc d;
    d.SetName(name);
    d.SetKeyFields(keyFields);
    d.SetKeyLength(10);
    d.SetRootPage(99);
    return d;
  }
  uint16_t Add(const TIndexDesc& d) {
    return ErrorCodeFrom([&] { descs.AddIndex(d, fields, "book"); });
  }
  std::vector<TFieldDesc> fields;
  TIndexDescriptors descs;
};

// Defining a primary index with fields clears the no-reuse flag, which is why the flag is set
// beforehand. The given name is dropped and the index becomes unique although the descriptor never
// asked for it. A second definition is refused while one with fields exists.
TEST_F(IndexRulesTest, PrimaryIndex) {
  descs.SetNoReuse(true);
  descs.SetPrimaryIndex(Index("ignored", {1}), fields, "book");
  EXPECT_FALSE(descs.NoReuse());
  EXPECT_EQ(descs.GetIndexDesc(0).Name(), "");
  EXPECT_TRUE(descs.GetIndexDesc(0).Unique());
  EXPECT_EQ(ErrorCodeFrom([&] { descs.SetPrimaryIndex(Index("", {2}), fields, "book"); }),
            DORV_PRIMARYKEYREDEFINE);
}

// With no key fields the whole descriptor stays zero: the key length and root page given by Index
// are not stored either.
TEST_F(IndexRulesTest, PrimaryIndexWithoutFieldsTurnsOffReuse) {
  descs.SetPrimaryIndex(Index("", {}), fields, "book");
  EXPECT_TRUE(descs.NoReuse());
  const auto& img = descs.GetIndexDesc(0).image();
  EXPECT_TRUE(std::all_of(img.begin(), img.end(), [](uint8_t b) { return b == 0; }));
}

// Both calls use the same descriptors. The second one reports the memo field rather than a
// redefinition, so a refused primary index must leave nothing behind.
TEST_F(IndexRulesTest, PrimaryIndexErrors) {
  EXPECT_EQ(ErrorCodeFrom([&] { descs.SetPrimaryIndex(Index("", std::vector<int16_t>(17, 2)), fields, "book"); }),
            DORV_INDEXLIMIT);
  EXPECT_EQ(ErrorCodeFrom([&] { descs.SetPrimaryIndex(Index("", {3}), fields, "book"); }), DORV_SEARCHCOLREQD);
}

// The cases run in order against one growing set, with ByName already at position 1. Names are
// compared without regard to case or surrounding blanks, so " byname " collides with it. A leading
// underscore or a letter outside ASCII is accepted, a leading digit is not.
TEST_F(IndexRulesTest, SecondaryIndexErrors) {
  EXPECT_EQ(Add(Index("ByName", {2})), 0);
  // A new index has no pages yet, so the root page 99 from the given descriptor must not survive.
  EXPECT_EQ(descs.GetIndexDesc(1).RootPage(), 0);
  struct Case { std::string name; std::vector<int16_t> keys; uint16_t code; };
  const Case cases[] = {
      {"", {2}, DORV_INDEXNAMEREQUIRED},
      {"2nd", {2}, DORV_INVALIDINDEXNAME},
      {" byname ", {2}, DORV_INDEXEXISTS},
      {"Text", {3}, DORV_SEARCHCOLREQD},
      {"Many", std::vector<int16_t>(17, 2), DORV_INDEXLIMIT},
      {"_ok", {2}, 0},
      {"\xC4hnlich", {1, 2}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Add(Index(c.name, c.keys)), c.code) << c.name;
  // ByName and the two accepted cases make 3; refused definitions must not be counted.
  EXPECT_EQ(descs.IndexCount(), 3);
  EXPECT_TRUE(descs.IndexExists("BYNAME"));
}

TEST_F(IndexRulesTest, ThirtySecondaryIndexesAtMost) {
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(Add(Index("i" + std::to_string(i), {2})), 0);
  EXPECT_EQ(Add(Index("i31", {2})), DORV_INDEXLIMIT);
}

// Positions close up on removal: with a, b and c at 1 to 3, removing 2 moves c down to 2 and
// leaves 3 blank. Removing position 0, the primary index, turns on no-reuse instead.
TEST_F(IndexRulesTest, RemoveAndRename) {
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(Add(Index(n, {2})), 0);
  descs.RemoveIndex(2, true);
  EXPECT_EQ(descs.IndexCount(), 2);
  EXPECT_EQ(descs.GetIndexDesc(2).Name(), "c");
  EXPECT_EQ(descs.GetIndexDesc(3).Name(), "");
  descs.RemoveIndex(0, false);
  EXPECT_TRUE(descs.NoReuse());

  TIndexDesc renamed = Index("z", {1, 2});
  // The length differs from the stored 10 on purpose, so the last check can tell whether renaming
  // copied it.
  renamed.SetKeyLength(77);
  descs.RenameIndexDesc(1, renamed);
  EXPECT_EQ(descs.GetIndexDesc(1).Name(), "z");
  EXPECT_EQ(descs.GetIndexDesc(1).KeyFieldCount(), 2);
  EXPECT_EQ(descs.GetIndexDesc(1).KeyLength(), 10);  // only name and fields change
}

// Most cases stand in pairs on either side of a limit, such as 65535 and -1 for a word, or 29
// February in a leap year and in a common one. Blanks around a number are allowed, and the
// current-date word is accepted in either case for dates. A BLOB accepts no value text here. The
// size matters for the string cases; the others pass 0.
TEST(ValueTextTest, ValidityByType) {
  struct Case { uint8_t type; uint8_t size; const char* text; bool valid; };
  const Case cases[] = {
      {field_type::kString, 5, "abcde", true},      {field_type::kString, 5, "abcdef", false},
      {field_type::kSmallInt, 0, "-32768", true},   {field_type::kSmallInt, 0, "32768", false},
      {field_type::kWord, 0, "65535", true},        {field_type::kWord, 0, "-1", false},
      {field_type::kInteger, 0, "12x", false},      {field_type::kInteger, 0, " 42 ", true},
      {field_type::kLargeInt, 0, "-9223372036854775808", true},
      {field_type::kUnsignedInt, 0, "4294967296", false},
      {field_type::kFloat, 0, "3.25", true},        {field_type::kFloat, 0, "3,25", false},
      {field_type::kBcd, 0, "-12.50", true},        {field_type::kBcd, 0, "1.2.3", false},
      {field_type::kBoolean, 0, "true", true},      {field_type::kBoolean, 0, "yes", false},
      {field_type::kDate, 0, "2024-02-29", true},   {field_type::kDate, 0, "2023-02-29", false},
      {field_type::kDate, 0, "current_date", true}, {field_type::kDate, 0, "CURRENT_TIME", false},
      {field_type::kTime, 0, "23:59:59.999", true}, {field_type::kTime, 0, "24:00", false},
      {field_type::kTime, 0, "12:30 PM", true},     {field_type::kTime, 0, "13:00 PM", false},
      {field_type::kTimestamp, 0, "2020-01-02 03:04", true},
      {field_type::kTimestamp, 0, "CURRENT_DATE", true},
      {field_type::kTimestamp, 0, "2020-13-02", false},
      {field_type::kBlob, 0, "x", false},
  };
  for (const Case& c : cases) {
    const TFieldDesc f = TFieldDesc::Make(1, "f", c.type, 0, c.size);
    EXPECT_EQ(ValidValueText(f, c.text), c.valid) << int(c.type) << " '" << c.text << "'";
  }
}

// A verified book table: header, descriptors, an index header and a file of two slots.
class VerifyTest : public ::testing::Test {
 public:
  // Public because the fault tests call it again before each case to undo the previous damage. The
  // index header must be replaced first: with the old descriptors still in place, SetPrimaryIndex
  // would raise the redefinition error. The header and fields are filled anew by
  // BuildDataStructure.
  void SetUp() override {
    index = TIndexHeaderInfo();
    BuildDataStructure(BookStructure(), "book", nullptr, header, fields);
    // The next record number is one past the last slot, so 3 means slots 1 and 2. The file size
    // must agree: two records of 120 bytes (9 + 102 + 9) after the header area.
    header.SetNextRecord(3);
    fileSize = header.RecordAreaOffset() + 2 * 120;
    TIndexDesc primary;
    primary.SetKeyFields({1});
    // Presence byte and 4 bytes of integer. The primary index is unique, so no record identity
    // follows the key.
    primary.SetKeyLength(5);
    index.descriptors.SetPrimaryIndex(primary, fields, "book");
    TIndexDesc byName;
    byName.SetName("ByName");
    byName.SetKeyFields({2});
    byName.SetKeyLength(102 + 4);  // presence byte and 101 characters, then the record identity
    index.descriptors.AddIndex(byName, fields, "book");
    TIndexDesc text;
    text.SetName("Sys Text");
    // A text index may have a memo as key field, which ordinary indexes refuse. SetIndexDesc
    // stores the descriptor without the checks of AddIndex.
    text.SetKeyFields({3, 2});
    index.descriptors.SetIndexDesc(kTextIndex, text);
    index.secondaryCount = 1;
    // Valid page numbers end at 9; a root page of 10 is already a fault.
    index.nextPage = 10;
  }
  // The input points at the fixture's own members, so whatever a test changed beforehand is what
  // gets verified. Without the index, the check covers the data part alone.
  uint16_t Verify(bool withIndex = true) {
    TVerifyInput in;
    in.header = &header;
    in.fields = &fields;
    in.dataFileSize = fileSize;
    in.index = withIndex ? &index : nullptr;
    in.localeInstalled = [this](int16_t lang, int16_t) { return lang == installedLanguage; };
    return ErrorCodeFrom([&] { VerifyStructure(in, "book"); });
  }
  // Returns a reference into the stored descriptors, so a case can damage them in place.
  TIndexDesc& Desc(int n) { return index.descriptors.IndexDesc(n); }

  TDataHeader header;
  std::vector<TFieldDesc> fields;
  int64_t fileSize = 0;
  TIndexHeaderInfo index;
  int16_t installedLanguage = 1031;
};

TEST_F(VerifyTest, SoundTablePasses) {
  EXPECT_EQ(Verify(), 0);
  header.SetLanguageId(1031);
  EXPECT_EQ(Verify(), 0);
}

// Each case damages one thing in an otherwise sound table. The numbers sit just off the right
// ones: offset 112 for 111, record size 121 for 120, first free slot 3 where the slots end at 2.
// The name " PDFNAME" counts as a duplicate because case and blanks are ignored.
TEST_F(VerifyTest, DataHeaderAndFieldFaults) {
  struct Case { const char* what; std::function<void(VerifyTest&)> damage; uint16_t code; };
  const std::vector<Case> cases = {
      {"version 4", [](VerifyTest& t) { t.header.SetVersion(4); }, DORV_OLDVERSION},
      {"locale missing", [](VerifyTest& t) { t.header.SetLanguageId(1034); }, DORV_CANNOTLOADLDDRV},
      {"empty name", [](VerifyTest& t) { t.fields[1].SetName(""); }, DORV_HEADERCORRUPT},
      {"name starts with digit", [](VerifyTest& t) { t.fields[1].SetName("1x"); }, DORV_HEADERCORRUPT},
      {"duplicate name", [](VerifyTest& t) { t.fields[2].SetName(" PDFNAME"); }, DORV_HEADERCORRUPT},
      {"duplicate number", [](VerifyTest& t) { t.fields[2].SetNumber(2); }, DORV_HEADERCORRUPT},
      {"number not position", [](VerifyTest& t) { t.fields[0].SetNumber(7); }, DORV_HEADERCORRUPT},
      {"type 0", [](VerifyTest& t) { t.fields[2].SetType(0); }, DORV_HEADERCORRUPT},
      {"string of 251", [](VerifyTest& t) { t.fields[1].SetDeclaredSize(251); }, DORV_HEADERCORRUPT},
      {"sized memo", [](VerifyTest& t) { t.fields[2].SetDeclaredSize(1); }, DORV_HEADERCORRUPT},
      {"bad default", [](VerifyTest& t) { t.fields[0].SetDefaultValue("abc"); }, DORV_HEADERCORRUPT},
      {"bad minimum", [](VerifyTest& t) { t.fields[0].SetMinValue("1.5"); }, DORV_HEADERCORRUPT},
      {"scale on string", [](VerifyTest& t) { t.fields[1].SetScale(2); }, DORV_HEADERCORRUPT},
      {"auto-inc offset", [](VerifyTest& t) { t.fields[0].SetOffset(9); }, DORV_HEADERCORRUPT},
      {"field offset", [](VerifyTest& t) { t.fields[2].SetOffset(112); }, DORV_HEADERCORRUPT},
      {"record size", [](VerifyTest& t) { t.header.SetRecordSize(121); }, DORV_HEADERCORRUPT},
      {"file size", [](VerifyTest& t) { t.fileSize += 1; }, DORV_HEADERCORRUPT},
      {"slot count", [](VerifyTest& t) { t.header.SetNextRecord(4); }, DORV_HEADERCORRUPT},
      {"free beyond slots", [](VerifyTest& t) { t.header.SetFirstFree(3); }, DORV_HEADERCORRUPT},
      {"free negative", [](VerifyTest& t) { t.header.SetFirstFree(-1); }, DORV_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SetUp();
    c.damage(*this);
    EXPECT_EQ(Verify(), c.code) << c.what;
  }
}

// The stored size of the string field is wiped, yet the table passes: the size is worked out again
// from the field's type and declared size before offsets are compared.
TEST_F(VerifyTest, DerivedSizesAreRecomputedFirst) {
  fields[1].image()[field_desc::kStorageSize] = 0;
  EXPECT_EQ(Verify(), 0);
}

// Next record 1 stands for no slots. A file shorter than its header area also counts as having
// none, rather than a negative number.
TEST_F(VerifyTest, EmptyFileWithHeaderOnly) {
  header.SetNextRecord(1);
  fileSize = header.RecordAreaOffset();
  EXPECT_EQ(Verify(), 0);
  fileSize = 10;  // shorter than the header area: no slots
  EXPECT_EQ(Verify(), 0);
}

TEST_F(VerifyTest, IndexHeaderFaults) {
  struct Case { const char* what; std::function<void(VerifyTest&)> damage; uint16_t code; };
  const std::vector<Case> cases = {
      {"version", [](VerifyTest& t) { t.index.version = 4; }, DORV_OLDVERSION},
      {"too many indexes", [](VerifyTest& t) { t.index.secondaryCount = 33; }, DORV_HEADERCORRUPT},
      {"named primary", [](VerifyTest& t) { t.Desc(0).SetName("p"); }, DORV_HEADERCORRUPT},
      {"primary not unique", [](VerifyTest& t) { t.Desc(0).SetUnique(false); }, DORV_HEADERCORRUPT},
      {"bad secondary name", [](VerifyTest& t) { t.Desc(1).SetName("9"); }, DORV_HEADERCORRUPT},
      {"duplicate secondary", [](VerifyTest& t) {
         // The count must rise too, or the second descriptor would lie outside the secondary
         // indexes in use.
         t.index.secondaryCount = 2;
         TIndexDesc d = t.Desc(1);
         d.SetName("BYNAME ");
         t.index.descriptors.SetIndexDesc(2, d);
       }, DORV_HEADERCORRUPT},
      {"gap in key fields", [](VerifyTest& t) {
         // Four bytes on is the third 16-bit key field, giving 2, 0, 1. A zero ends the list, so a
         // number after it is a fault.
         le::PutI16(t.Desc(1).image().data() + index_desc::kKeyFields + 4, 1);
       }, DORV_HEADERCORRUPT},
      {"unknown key field", [](VerifyTest& t) { t.Desc(1).SetKeyFields({9}); }, DORV_HEADERCORRUPT},
      {"BLOB key field", [](VerifyTest& t) { t.Desc(1).SetKeyFields({3}); }, DORV_HEADERCORRUPT},
      {"no key fields", [](VerifyTest& t) { t.Desc(1).SetKeyFields({}); }, DORV_HEADERCORRUPT},
      {"key too long", [](VerifyTest& t) {
         t.Desc(1).SetKeyFields({2, 2, 2, 2, 2, 2});  // 6 x 102 = 612 bytes
         t.Desc(1).SetKeyLength(612 + 4);
       }, DORV_HEADERCORRUPT},
      // Keys are built over the stored length into 522-byte buffers.
      {"key length beyond the fields", [](VerifyTest& t) { t.Desc(1).SetKeyLength(107); }, DORV_HEADERCORRUPT},
      {"key length short of the fields", [](VerifyTest& t) { t.Desc(1).SetKeyLength(102); }, DORV_HEADERCORRUPT},
      {"key length above 522", [](VerifyTest& t) { t.Desc(1).SetKeyLength(600); }, DORV_HEADERCORRUPT},
      {"unique key with the identity's length", [](VerifyTest& t) { t.Desc(0).SetKeyLength(5 + 4); },
       DORV_HEADERCORRUPT},
      {"root beyond pages", [](VerifyTest& t) { t.Desc(1).SetRootPage(10); }, DORV_HEADERCORRUPT},
      {"free list beyond pages", [](VerifyTest& t) { t.Desc(0).SetFreeListHead(-1); }, DORV_HEADERCORRUPT},
      {"text index on integer", [](VerifyTest& t) { t.Desc(kTextIndex).SetKeyFields({1}); }, DORV_HEADERCORRUPT},
      {"text parameter page", [](VerifyTest& t) { t.Desc(kTextIndex).SetParameterPage(11); }, DORV_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SetUp();
    c.damage(*this);
    EXPECT_EQ(Verify(), c.code) << c.what;
    // All cases here expect one of these two codes, so without the index the result is 0 each
    // time: the damage touches nothing in the data part.
    EXPECT_EQ(Verify(false), c.code == DORV_OLDVERSION || c.code == DORV_HEADERCORRUPT ? 0 : c.code) << c.what;
  }
}

// The counterpart of the six-field case above: 514 bytes fit into 522, whereas 616 do not. Root
// page 9, the last one below the next page, passes as well.
TEST_F(VerifyTest, KeyOfFiveStringsFits) {
  Desc(1).SetKeyFields({2, 2, 2, 2, 2});  // 5 x 102 = 510 bytes
  Desc(1).SetKeyLength(510 + 4);
  EXPECT_EQ(Verify(), 0);
  Desc(1).SetRootPage(9);
  EXPECT_EQ(Verify(), 0);
}

// A blank primary descriptor is a fault unless no-reuse is on. SetUp leaves the flag off, since
// defining the primary index with fields clears it.
TEST_F(VerifyTest, NoReuseTableMayHaveNoPrimaryFields) {
  index.descriptors.SetIndexDesc(0, TIndexDesc());
  EXPECT_EQ(Verify(), DORV_HEADERCORRUPT);
  index.descriptors.SetNoReuse(true);
  EXPECT_EQ(Verify(), 0);
}

}  // namespace
}  // namespace dorv
