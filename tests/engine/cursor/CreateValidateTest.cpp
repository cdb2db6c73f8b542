// Structure validation before a table is created: each rule's error code, and what a valid
// structure looks like once validation has completed it.
#include "engine/cursor/TableCreation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/base/EngineError.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using namespace field_subtype;
using testing::Field;
using testing::Index;

// id (auto-increment), name (string 20), notes (memo), amount (32-bit integer), price (BCD).
TStructureParams Base() {
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc), Field(2, "name", kString, 0, 20), Field(3, "notes", kBlob, kMemo),
              Field(4, "amount", kInteger), Field(5, "price", kBcd)};
  // Positions in the fields vector start at 0 while field numbers start at 1, so fields[4] is
  // field number 5, the BCD price. Index key lists, by contrast, hold field numbers: {1} is id and
  // {2} is name.
  p.fields[4].desc.SetScale(2);
  p.primaryIndex = Index("", {1});
  p.secondaryIndexes = {Index("ByName", {2}, false)};
  return p;
}

// The structure is taken by value because ValidateStructure modifies what it is given; the
// caller's structure stays as it was and can be tried again. A result of 0 means that no engine
// error was raised. Any other exception type passes through and fails the test.
uint16_t CodeOf(TStructureParams p, const std::function<bool(int16_t, int16_t)>& locale = {}) {
  try {
    ValidateStructure(p, "T", locale);
  } catch (const EDorvEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Each case breaks a valid structure in one respect and expects the matching code, or 0 where the
// change must still be accepted. Limits are mostly probed from both sides: a password of 15 passes
// and one of 16 fails, a BLOB block size of 64 passes and 63 fails.
TEST(CreateValidateTest, EachRuleRaisesItsCode) {
  struct Case {
    const char* what;
    std::function<void(TStructureParams&)> change;
    uint16_t code;
  };
  // This must outlive the case table, since the case for a field name of 31 captures it by
  // reference.
  const std::string name31(31, 'a');
  // Some cases also pin the order or the manner of a check. The 33 secondary indexes all carry the
  // name X, yet the index limit is expected and not the duplicate name error, so the count is
  // checked before the names. Blanks around a name don't count: two blanks, 30 letters and a blank
  // pass as a name of 30. Names are compared without regard to case, so " NAME" collides with
  // "name".
  const Case cases[] = {
      {"valid", [](auto&) {}, 0},
      {"encrypted without password", [](auto& p) { p.encrypted = true; p.password = "   "; }, DORV_INVALIDPASSWORD},
      {"password of 16", [](auto& p) { p.encrypted = true; p.password = std::string(16, 'x'); }, DORV_INVALIDPASSWORD},
      {"password of 15", [](auto& p) { p.encrypted = true; p.password = std::string(15, 'x'); }, 0},
      {"too many fields",
       [](auto& p) {
         p.fields.clear();
         // Field numbers and names are all distinct here, so the field count of 1025 is what
         // breaks a rule.
         for (int i = 1; i <= 1025; ++i) p.fields.push_back(Field(int16_t(i), "f" + std::to_string(i), kInteger));
         p.primaryIndex = Index("", {1});
         p.secondaryIndexes.clear();
       },
       DORV_FLDLIMIT},
      {"last auto-increment below -1", [](auto& p) { p.lastAutoIncValue = -2; }, DORV_FLDLIMIT},
      {"33 secondary indexes", [](auto& p) { p.secondaryIndexes.assign(33, Index("X", {2})); }, DORV_INDEXLIMIT},
      {"31 secondary indexes",
       [](auto& p) {
         p.secondaryIndexes.clear();
         // Distinct names leave the count as the only fault: 31 secondary indexes are already too
         // many.
         for (int i = 0; i < 31; ++i) p.secondaryIndexes.push_back(Index("I" + std::to_string(i), {2}));
       },
       DORV_INDEXLIMIT},
      {"BLOB block size 63", [](auto& p) { p.blobBlockSize = 63; }, DORV_BLOBLIMIT},
      {"BLOB block size 64", [](auto& p) { p.blobBlockSize = 64; }, 0},
      {"BLOB block size 65536", [](auto& p) { p.blobBlockSize = 65536; }, DORV_BLOBLIMIT},
      {"field named 2nd", [](auto& p) { p.fields[1].name = "2nd"; }, DORV_INVALIDFIELDNAME},
      {"blank field name", [](auto& p) { p.fields[1].name = "  "; }, DORV_INVALIDFIELDNAME},
      {"field name of 31", [&](auto& p) { p.fields[1].name = name31; }, DORV_INVALIDFIELDNAME},
      {"field name of 30 in blanks", [](auto& p) { p.fields[1].name = "  " + std::string(30, 'b') + " "; }, 0},
      {"Name and NAME", [](auto& p) { p.fields[3].name = " NAME"; }, DORV_INVALIDFIELDNAME},
      {"same field number", [](auto& p) { p.fields[3].desc.SetNumber(2); }, DORV_INVALIDFLDTYPE},
      {"type 0", [](auto& p) { p.fields[3].desc.SetType(0); }, DORV_INVALIDFLDTYPE},
      {"type 17 (not storable)", [](auto& p) { p.fields[3].desc.SetType(17); }, DORV_INVALIDFLDTYPE},
      {"string of 251", [](auto& p) { p.fields[1].desc.SetDeclaredSize(251); }, DORV_INVALIDFLDTYPE},
      {"string of 0", [](auto& p) { p.fields[1].desc.SetDeclaredSize(0); }, DORV_INVALIDFLDTYPE},
      {"bytes of 250", [](auto& p) { p.fields.push_back(Field(6, "raw", kBytes, 0, 250)); }, 0},
      {"varbytes of 0", [](auto& p) { p.fields.push_back(Field(6, "raw", kVarBytes)); }, DORV_INVALIDFLDTYPE},
      {"bad integer default", [](auto& p) { p.fields[3].desc.SetDefaultValue("ten"); }, DORV_INVALIDVCHKSTRUCT},
      {"integer minimum", [](auto& p) { p.fields[3].desc.SetMinValue("-5"); }, 0},
      {"string default too long", [](auto& p) { p.fields[1].desc.SetDefaultValue(std::string(21, 'x')); },
       DORV_INVALIDVCHKSTRUCT},
      {"computed field", [](auto& p) { p.fields[3].desc.SetComputed(true); }, DORV_INVALIDFLDTYPE},
      {"17 key fields", [](auto& p) { p.secondaryIndexes[0].SetKeyFields(std::vector<int16_t>(17, 2)); },
       DORV_INVALIDIDXDESC},
      {"key field after a gap",
       [](auto& p) {
         auto& img = p.secondaryIndexes[0].image();
         // Key field entries are two bytes wide, so + 2 is the second entry and + 4 the third. The
         // image is written directly to leave an unused entry between two used ones; only low
         // bytes are set, which is enough for numbers this small.
         img[index_desc::kKeyFields + 2] = 0;  // 2, 0, 4
         img[index_desc::kKeyFields + 4] = 4;
       },
       DORV_INVALIDIDXDESC},
      {"key field that no field has", [](auto& p) { p.secondaryIndexes[0].SetKeyFields({9}); }, DORV_INVALIDIDXDESC},
      {"secondary index on a memo", [](auto& p) { p.secondaryIndexes[0].SetKeyFields({3}); }, DORV_SEARCHCOLREQD},
      {"secondary named 2nd", [](auto& p) { p.secondaryIndexes[0].SetName("2nd"); }, DORV_INVALIDINDEXNAME},
      {"unnamed secondary", [](auto& p) { p.secondaryIndexes[0].SetName(""); }, DORV_INVALIDINDEXNAME},
      {"two secondaries ByName and byname ",
       [](auto& p) { p.secondaryIndexes.push_back(Index("byname ", {4})); }, DORV_INDEXEXISTS},
      {"key of 610 bytes",
       [](auto& p) {
         // In a key, a string of 200 takes 202 bytes, as the string of 20 takes 22. Three of them
         // make 606, and the 4-byte record identity appended to a non-unique key brings the total
         // to 610.
         for (int i = 0; i < 3; ++i) p.fields.push_back(Field(int16_t(6 + i), "s" + std::to_string(i), kString, 0, 200));
         p.secondaryIndexes[0].SetKeyFields({6, 7, 8});
       },
       DORV_INVALIDKEY},
      {"unique key of 404 bytes",
       [](auto& p) {
         // Two strings of 200 contribute 2 * 202 = 404 bytes, which stays within the key length
         // limit that the previous case exceeds.
         for (int i = 0; i < 2; ++i) p.fields.push_back(Field(int16_t(6 + i), "s" + std::to_string(i), kString, 0, 200));
         p.secondaryIndexes[0].SetKeyFields({6, 7});
       },
       0},
      {"secondary without key fields", [](auto& p) { p.secondaryIndexes[0].SetKeyFields({}); }, DORV_INVALIDKEY},
      {"no primary, not allowed", [](auto& p) { p.primaryIndex.SetKeyFields({}); }, DORV_INVALIDKEY},
      {"no primary, allowed", [](auto& p) { p.primaryIndex.SetKeyFields({}); p.allowNoPrimary = true; }, 0},
      {"Sys Text on a string and a memo", [](auto& p) { p.textIndex.SetKeyFields({2, 3}); }, 0},
      {"Sys Text on an integer", [](auto& p) { p.textIndex.SetKeyFields({4}); }, DORV_SEARCHCOLREQD},
      {"Sys Text on a missing field", [](auto& p) { p.textIndex.SetKeyFields({12}); }, DORV_SEARCHCOLREQD},
      {"Sys Text with 17 fields", [](auto& p) { p.textIndex.SetKeyFields(std::vector<int16_t>(17, 2)); },
       DORV_INVALIDIDXDESC},
  };
  for (const Case& c : cases) {
    // A fresh structure for each case keeps one change from leaking into the next.
    TStructureParams p = Base();
    c.change(p);
    // No locale callback is passed, so it is empty; the unchanged structure still has to validate
    // that way. The label is streamed to show which case failed.
    EXPECT_EQ(CodeOf(p), c.code) << c.what;
  }
}

TEST(CreateValidateTest, LocaleMustBeInstalled) {
  TStructureParams p = Base();
  p.languageId = 1031;
  // The callback alone decides the outcome: the same structure is refused when it answers false
  // and accepted when it answers true.
  EXPECT_EQ(CodeOf(p, [](int16_t, int16_t) { return false; }), DORV_CANNOTLOADLDDRV);
  EXPECT_EQ(CodeOf(p, [](int16_t, int16_t) { return true; }), 0);
}

TEST(CreateValidateTest, FirstFailureWinsAndNamesItsContext) {
  TStructureParams p = Base();
  // Two faults are present at once, a bad field name and a bad block size, so the code that comes
  // back shows which rule runs first.
  p.fields[1].name = "2nd";
  p.blobBlockSize = 10;  // rule 5 comes before the fields
  EXPECT_EQ(CodeOf(p), DORV_BLOBLIMIT);
  // With the block size valid again, validation gets as far as the field name.
  p.blobBlockSize = 512;
  try {
    ValidateStructure(p, "Books");
    // Reached only when validation raises nothing; without it, a missing error would let the test
    // pass unnoticed.
    FAIL();
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.ErrorFieldName, "2nd");
    EXPECT_EQ(e.ErrorTableName, "Books");
  }
  // The structure still holds the bad field name, which would be reported ahead of the index
  // fault, so it is rebuilt.
  p = Base();
  p.secondaryIndexes[0].SetKeyFields({3});
  try {
    ValidateStructure(p, "Books");
    FAIL();
  } catch (const EDorvEngineError& e) {
    // The key list names field number 3, and the message has to resolve that to the field's name
    // as well as give the index and table.
    EXPECT_EQ(e.Message, "Dorv Engine Error # 12292 Invalid field 'notes' specified for the index 'ByName' in "
                         "the table 'Books'");
  }
}

TEST(CreateValidateTest, CompletesTheStructure) {
  // ValidateStructure is called directly below, not through CodeOf, because the completed
  // structure itself is inspected and CodeOf would discard its copy.
  TStructureParams p = Base();
  p.fields[1].name = "  name ";
  p.fields[3].desc.SetDeclaredSize(10);  // a 32-bit integer declares no size
  p.fields[3].desc.SetScale(3);          // only BCD keeps a scale
  p.secondaryIndexes[0].SetName(" ByName ");
  p.secondaryIndexes.push_back(Index("ByPrice", {5, 4}, true));
  // The primary index is given a name and made non-unique on purpose; validation must override
  // both.
  p.primaryIndex.SetName("ignored");
  p.primaryIndex.SetUnique(false);
  p.textIndex.SetKeyFields({3, 2});
  ValidateStructure(p, "T");

  // The padded name was set on the field entry, and the trimmed one is read from its descriptor,
  // so validation has to copy it across.
  EXPECT_EQ(p.fields[1].desc.Name(), "name");
  EXPECT_EQ(p.fields[3].desc.DeclaredSize(), 0);
  EXPECT_EQ(p.fields[3].desc.Scale(), 0);
  EXPECT_EQ(p.fields[4].desc.Scale(), 2);
  EXPECT_EQ(p.fields[4].desc.ScaleCopy(), 2);
  // Offsets: id in the record header, then 9, 9 + 22, 31 + 9, 40 + 5.
  const int offsets[] = {5, 9, 31, 40, 45};
  // A string of 20 stores 21 bytes. From name onwards, each field advances the offset by one byte
  // plus its storage: 9 + 1 + 21 = 31, 31 + 1 + 8 = 40, 40 + 1 + 4 = 45.
  const int storage[] = {4, 21, 8, 4, 34};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.fields[size_t(i)].desc.Offset(), offsets[i]) << i;
    EXPECT_EQ(p.fields[size_t(i)].desc.StorageSize(), storage[i]) << i;
  }
  EXPECT_EQ(p.primaryIndex.Name(), "");
  EXPECT_TRUE(p.primaryIndex.Unique());
  // One byte plus the 4-byte integer; a unique key gets no record identity.
  EXPECT_EQ(p.primaryIndex.KeyLength(), 5);
  EXPECT_EQ(p.secondaryIndexes[0].Name(), "ByName");
  EXPECT_EQ(p.secondaryIndexes[0].KeyLength(), 22 + 4);  // non-unique: identity appended
  // Each part has one leading byte: 1 + 8 for price and 1 + 4 for amount, 14 in all. The index is
  // unique, so no identity follows. The 8 bytes are the key form of a BCD value, which takes 34
  // bytes in the record.
  EXPECT_EQ(p.secondaryIndexes[1].KeyLength(), 9 + 5);   // BCD keys take 8 bytes
  EXPECT_EQ(p.secondaryIndexes[1].KeyFieldCount(), 2);
  EXPECT_EQ(p.textIndex.KeyLength(), 68);
  EXPECT_EQ(p.textIndex.KeyFieldCount(), 2);
  EXPECT_EQ(p.textIndex.Name(), "Sys Text");
}

}  // namespace
}  // namespace dorv
