// New-record images from defaults prepared once per open structure: the same bytes as converting
// every default text for the image, clock defaults read per record, and a structure changed by
// an alteration giving the new defaults after the cursor is opened again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/TextFormats.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/FieldValues.h"
#include "engine/cursor/TableAlteration.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/StructureTestUtil.h"

namespace dorv {
namespace {

using namespace field_type;
using namespace field_subtype;
using testing::Field;
using testing::Index;

// Takes the parameter by value and returns the changed copy, so calls can stand inside a field
// list.
TFieldParam WithDefault(TFieldParam f, const std::string& text) {
  f.desc.SetDefaultValue(text);
  return f;
}

// A field of every storable type with a constant default, one without a default, a memo and
// the three clock defaults.
TStructureParams EveryType() {
  // Field n is element n - 1, and the tests rely on these numbers: 14 and 15 have no default, and
  // 16 and above are the clock fields. A new field placed in between would shift both.
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc),
              WithDefault(Field(2, "name", kString, 0, 12), "Anon"),
              WithDefault(Field(3, "born", kDate, 0), "1999-12-31"),
              WithDefault(Field(4, "alarm", kTime, 0), "07:30:00"),
              WithDefault(Field(5, "seen", kTimestamp, 0), "2001-02-03 04:05:06"),
              WithDefault(Field(6, "active", kBoolean, 0), "TRUE"),
              WithDefault(Field(7, "small", kSmallInt, 0), "-12"),
              WithDefault(Field(8, "word", kWord, 0), "65000"),
              WithDefault(Field(9, "count", kInteger, 0), "123456"),
              WithDefault(Field(10, "unsigned", kUnsignedInt, 0), "4000000"),
              WithDefault(Field(11, "large", kLargeInt, 0), "-9000000000"),
              WithDefault(Field(12, "ratio", kFloat, 0), "2.5"),
              WithDefault(Field(13, "price", kBcd, 0, 0), "12.75"),
              Field(14, "plain", kInteger, 0),
              Field(15, "note", kBlob, kMemo),
              WithDefault(Field(16, "today", kDate, 0), "current_date"),
              WithDefault(Field(17, "now", kTime, 0), "CURRENT_TIME"),
              WithDefault(Field(18, "stamp", kTimestamp, 0), "CURRENT_TIMESTAMP")};
  // Element 12 is field 13, price. Its descriptor is made anew with a last argument of 2 that the
  // list above does not give, and this replaces the one holding the default, so the default has to
  // be set again.
  p.fields[12].desc = TFieldDesc::Make(13, "price", kBcd, 0, 0, 2);
  p.fields[12].desc.SetDefaultValue("12.75");
  p.primaryIndex = Index("", {1});
  return p;
}

// Each test creates its own in-memory table, named after the running test so that two tests never
// share one.
class RecordDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    name_ =
        std::string("Defaults_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // A test that failed before creating its table leaves nothing to delete. The error is dropped
    // so that the directory is still closed.
    try {
      DeleteTable(Target());
    } catch (...) {
    }
    session_.CloseDirectory(dir_);
  }
  TTableTarget Target() { return {.directory = dir_, .tableName = name_, .inMemory = true}; }
  // Also used to open the same cursor object again after Close.
  void OpenCursor(TDataCursor& c) {
    c.SetTableName(name_);
    c.SetInMemory(true);
    c.Open();
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
};

// InitRecordImage, given only the field descriptors, supplies the reference image. InitRecord runs
// twice so that a first call that spoiled the prepared defaults would show in the second image.
TEST_F(RecordDefaultsTest, PreparedImageMatchesConvertingEveryDefault) {
  CreateTable(Target(), EveryType());
  TDataCursor c(dir_);
  OpenCursor(c);
  const std::vector<TFieldDesc>& fields = c.FieldDescs();
  const TFieldLocale locale{};
  std::vector<uint8_t> fresh(size_t(c.RecordSize())), first(fresh.size()), second(fresh.size());
  InitRecordImage(fields, fresh.data(), c.RecordSize(), locale);
  c.InitRecord(first.data());
  c.InitRecord(second.data());

  // The constant fields agree byte for byte; the clock fields are filled and not before today.
  for (const TFieldDesc& f : fields) {
    // The compared bytes start at the field's flag byte, hence the 1 added to the value size. The
    // auto-increment id is compared without that extra byte.
    const size_t at = size_t(f.Offset()),
                 size = size_t(FieldValueSize(f)) + (f.IsAutoInc() ? 0 : 1);
    // The three images are made one after another and the clock may move on between them, so these
    // fields are checked only for being filled.
    const bool clock = f.Number() >= 16;
    for (const std::vector<uint8_t>* image : {&first, &second}) {
      if (!clock) {
        EXPECT_EQ(0, std::memcmp(fresh.data() + at, image->data() + at, size)) << f.Name();
        continue;
      }
      bool isNull = true;
      uint8_t v[8] = {};
      c.GetField(f.Number(), image->data(), isNull, v);
      EXPECT_FALSE(isNull) << f.Name();
    }
  }
  bool isNull = true;
  int32_t today = 0;
  c.GetField(16, first.data(), isNull, &today);
  // A loose lower bound, so the result does not depend on the day of the run. It rules out a zero
  // or otherwise unfilled date.
  EXPECT_GT(today, DayNumberFromCivil(2020, 1, 1));
  char name[13] = {};
  c.GetField(2, first.data(), isNull, name);
  EXPECT_STREQ(name, "Anon");
  int64_t large = 0;
  c.GetField(11, first.data(), isNull, &large);
  // The value does not fit in 32 bits, so a default cut to an integer on the way would be noticed.
  EXPECT_EQ(large, -9000000000LL);
  // Only the null flag is wanted, so no buffer is given for the value.
  c.GetField(14, first.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  c.GetField(15, first.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  c.Close();
}

TEST_F(RecordDefaultsTest, AlteredDefaultsReachTheNextOpen) {
  TStructureParams p;
  p.fields = {Field(1, "id", kInteger, kAutoInc), WithDefault(Field(2, "qty", kInteger, 0), "5")};
  p.primaryIndex = Index("", {1});
  CreateTable(Target(), p);
  TDataCursor c(dir_);
  OpenCursor(c);
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  bool isNull = true;
  int32_t qty = 0;
  c.InitRecord(image.data());
  c.GetField(2, image.data(), isNull, &qty);
  EXPECT_EQ(qty, 5);
  // The cursor is closed for the alteration and the same object is opened again below. Defaults
  // kept from the first open would still give qty 5 instead of 7.
  c.Close();

  p.fields[1].desc.SetDefaultValue("7");
  // The added field also changes the record layout, so the next open has to take up a new record
  // size as well as new defaults.
  p.fields.push_back(WithDefault(Field(3, "label", kString, 0, 8), "new"));
  AlterTable(Target(), p);
  OpenCursor(c);
  // The buffer is sized for the altered record and filled with nonzero bytes. This removes the old
  // qty of 5 and makes bytes that InitRecord leaves unset in the fields read below show up as
  // wrong values.
  image.assign(size_t(c.RecordSize()), 0xEE);
  c.InitRecord(image.data());
  c.GetField(2, image.data(), isNull, &qty);
  EXPECT_EQ(qty, 7);
  // Room for the 8 characters of the field and a terminator.
  char label[9] = {};
  c.GetField(3, image.data(), isNull, label);
  EXPECT_STREQ(label, "new");
  c.Close();
}

}  // namespace
}  // namespace dorv
