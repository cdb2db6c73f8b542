// Record updates through a cursor: auto-increment values, duplicate keys checked before anything
// is written, field rules and checks with their messages, memo buffers and their blocks, the
// full-text word keys kept by insert, modify and delete, and two sessions inserting into one table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "engine/base/ByteOrder.h"
#include "engine/base/TextFormats.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

using test::CursorErrorFrom;

// Field numbers of the books table.
constexpr int kId = 1, kCode = 2, kName = 3, kNotes = 4;

// id (auto-increment), code (integer, unique primary), name (string 20, unique "ByName"),
// notes (memo); name and notes are text-indexed.
TTableStructure BooksStructure() {
  // Key lengths count more than the value bytes. Stored fields begin with a has-value byte, so the
  // integer key takes 1 + 4 = 5 bytes and the name key 1 + 20 + 1 = 22, with room for the
  // terminator. Changing the string's length means changing the key length with it.
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kId, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kCode, "code", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kName, "name", field_type::kString, 0, 20));
  s.fields.push_back(TFieldDesc::Make(kNotes, "notes", field_type::kBlob, field_subtype::kMemo));
  s.primaryIndex.SetKeyFields({kCode});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({kName});
  byName.SetKeyLength(22);
  byName.SetUnique(true);
  s.secondaryIndexes.push_back(byName);
  // Two fields share one text index. A word found in both gives two keys, since the field number
  // is part of the key.
  s.textIndex.SetKeyFields({kName, kNotes});
  return s;
}

// One Sys Text entry: field number, word, record identity, slot.
using TWordKey = std::tuple<int, std::string, int32_t, int32_t>;

// Fixture with one named in-memory table, reached through the test's own session and, on request,
// through further ones. The cursors live behind unique_ptr, so the references Open answers stay
// good when the vector grows; they end when cursors_ is cleared.
class RecordUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    // The test's name goes into the table name, so tests running in one process do not meet on the
    // same table.
    name_ = std::string("Upd_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // The order matters: cursors go before the directories they were opened through, and each
    // directory is closed while its session still exists. Left to the destructors, others_ would
    // go before cursors_, because members are destroyed in reverse order of declaration. The table
    // is deleted last, when none of these cursors is left on it.
    cursors_.clear();
    for (auto& [session, dir] : others_) session->CloseDirectory(dir);
    others_.clear();
    dir_->DeleteTable(name_, true);
  }

  // Opens a cursor on the test's table, in the given directory or, when dir is null, in the
  // fixture's own. The structure counts just for the call that creates the table; a later call
  // finds the table there and ignores s.
  TDataCursor& Open(const TTableStructure& s, TDataDirectory* dir = nullptr,
                    bool exclusive = false) {
    if (!dir_->TableExists(name_, true)) test::CreateTable(dir_, name_, s);
    auto c = std::make_unique<TDataCursor>(dir ? dir : dir_);
    c->SetTableName(name_);
    c->SetInMemory(true);
    c->SetExclusive(exclusive);
    c->Open();
    cursors_.push_back(std::move(c));
    return *cursors_.back();
  }

  // Opens the in-memory directory in a session of its own, so that its cursors act as a second
  // user of the same table. The session is stored first and the directory filled in afterwards,
  // which leaves TearDown a complete pair to close.
  TDataDirectory* OtherDirectory() {
    others_.emplace_back(std::make_unique<TDataSession>(), nullptr);
    others_.back().second = others_.back().first->OpenDirectory("Memory", "");
    return others_.back().second;
  }

  // A blank image as InitRecord prepares it: declared defaults are already in the fields, and the
  // identity is 0 until an insert assigns one.
  static std::vector<uint8_t> NewImage(TDataCursor& c) {
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    c.InitRecord(image.data());
    return image;
  }

  // Replaces the memo in the image's blob buffer and leaves the buffer open: the insert or modify
  // that follows stores it and closes it. An image that is never posted keeps its buffer until
  // CancelEdit, CloseBlob or FreeBlobBuffers. Callers must pass the same image on, because the
  // memo field in it carries the handle.
  static void PutMemo(TDataCursor& c, std::vector<uint8_t>& image, const std::string& text) {
    uint32_t size = 0;
    ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kReadWrite, size), 0);
    // Opening loads the stored memo. Without cutting it to 0 first, a shorter text would overwrite
    // just the front, and the old tail would be posted along with it.
    ASSERT_EQ(c.TruncateBlob(kNotes, image.data(), 0), 0);
    ASSERT_EQ(c.WriteBlob(kNotes, image.data(), 0, uint32_t(text.size()), text.data()), 0);
  }

  // The image is taken by value because opening a blob changes the memo field, which holds a
  // handle while the buffer is open. The caller's copy keeps what it had and can still be posted
  // or compared.
  static std::string ReadMemo(TDataCursor& c, std::vector<uint8_t> image) {
    uint32_t size = 0;
    EXPECT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kRead, size), 0);
    std::string text(size, '\0');
    uint32_t read = 0;
    EXPECT_EQ(c.ReadBlob(kNotes, image.data(), 0, size, text.data(), read), 0);
    EXPECT_EQ(c.CloseBlob(kNotes, image.data()), 0);
    return text;
  }

  // Inserts a book and answers the stored image.
  std::vector<uint8_t> Insert(TDataCursor& c, int32_t code, const std::string& name,
                              const std::string& memo = {}) {
    // InsertRecord writes back into the image, so the answer carries the slot and the identity the
    // record was given. Engine errors pass through to the caller, which is why failing inserts are
    // wrapped in CursorErrorFrom.
    std::vector<uint8_t> image = NewImage(c);
    c.SetField(kCode, image.data(), &code);
    c.SetField(kName, image.data(), name.c_str());
    if (!memo.empty()) PutMemo(c, image, memo);
    c.InsertRecord(image.data(), true);
    return image;
  }

  // A record begins with a status byte, then the slot in bytes 1 to 4 and the identity in bytes 5
  // to 8, both little-endian. The second record of a new table starts 0, 2 0 0 0, 2 0 0 0.
  static int32_t Identity(const std::vector<uint8_t>& image) { return le::I32(image.data() + 5); }

  // Positions the cursor on the record with this code and answers its image.
  static std::vector<uint8_t> Find(TDataCursor& c, int32_t code) {
    // The probe is all zeros but for the code, as the seek reads no more than the key fields of
    // the active index. The primary index must therefore be selected. A miss is reported as a test
    // failure, but the function still returns.
    std::vector<uint8_t> probe(size_t(c.RecordSize())), out(size_t(c.RecordSize()));
    c.SetField(kCode, probe.data(), &code);
    EXPECT_TRUE(c.SeekKey(probe.data(), 0, false, out.data()));
    return out;
  }

  // Decodes the full-text index straight from its keys, without going through a search. Being a
  // set, the result can be compared whole, whatever order the keys are stored in.
  static std::set<TWordKey> Words(TDataCursor& c) {
    test::TTestWriter w(c);
    TKeyOrder order = w.Order(kTextIndex);
    TIndexWalker walker(c.Table()->IndexFile(), order);
    std::set<TWordKey> words;
    walker.Scan(walker.Leftmost(), [&](const uint8_t* key, int32_t slot) {
      // The field number is stored high byte first, so that keys sort by field before they sort by
      // word.
      const int field = (key[1] << 8) | key[2];
      // The word has bytes 3 to 63, padded with zeros. The length is bounded at 61 because a word
      // that fills the space has no zero after it.
      const std::string word(reinterpret_cast<const char*>(key + 3),
                             strnlen(reinterpret_cast<const char*>(key + 3), 61));
      // The identity is big-endian with its sign bit inverted, which makes signed numbers sort
      // correctly as plain bytes. Identity 2 is stored as 80 00 00 02, and the exclusive-or gives
      // 2 back.
      const int32_t identity = int32_t(le::U32BE(key + 64) ^ 0x80000000u);
      words.insert({field, word, identity, slot});
      return true;
    });
    return words;
  }

  // The codes in the order of the active index. First stands before the first record, so the first
  // Next reads that record and a nonzero answer ends the walk.
  static std::vector<int32_t> Codes(TDataCursor& c) {
    std::vector<int32_t> codes;
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    c.First();
    while (c.Next(image.data()) == 0) {
      bool isNull = false;
      int32_t v = 0;
      c.GetField(kCode, image.data(), isNull, &v);
      codes.push_back(v);
    }
    return codes;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
  std::vector<std::pair<std::unique_ptr<TDataSession>, TDataDirectory*>> others_;
};

// Slots and identities are counted apart. Deleting the third record frees slot 3, and the next
// insert takes that slot but gets identity 4, because the counter does not go back.
TEST_F(RecordUpdateTest, AutoIncrementNeverReusesAValue) {
  TDataCursor& c = Open(BooksStructure());
  EXPECT_EQ(Identity(Insert(c, 10, "a")), 1);
  EXPECT_EQ(Identity(Insert(c, 20, "b")), 2);
  EXPECT_EQ(Identity(Insert(c, 30, "c")), 3);
  Find(c, 30);
  c.DeleteRecord(c.CurrentRecord().data(), true);
  // The freed slot is taken again; its status key turns live with the new identity.
  const std::vector<uint8_t> reused = Insert(c, 40, "d");
  EXPECT_EQ(Identity(reused), 4);
  EXPECT_EQ(le::I32(reused.data() + 1), 3);
  EXPECT_EQ(c.Table()->DataFile().RecordSlotCount(), 3);
  EXPECT_EQ(c.Table()->LastAutoIncValue(), 4);

  // The value read through the field is the identity; a changed one is not posted.
  std::vector<uint8_t> image = Find(c, 40);
  // The flag starts as true, so the check below fails if GetField leaves it untouched.
  bool isNull = true;
  int32_t id = 0;
  c.GetField(kId, image.data(), isNull, &id);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(id, 4);
  const int32_t other = 99;
  c.SetField(kId, image.data(), &other);
  c.ModifyRecord(image.data(), true, true);
  EXPECT_EQ(Identity(Find(c, 40)), 4);

  // After the largest value there is none to give: counting again from 1 would repeat identities.
  c.Table()->SetLastAutoIncValue(INT32_MAX - 1);
  // The counter was put one short of the limit, so this insert takes INT32_MAX itself and is still
  // allowed. The next one has no value left and must fail without adding a record or moving the
  // counter.
  EXPECT_EQ(Identity(Insert(c, 50, "e")), INT32_MAX);
  const int32_t records = c.RecordCount();
  EXPECT_EQ(test::CursorErrorFrom([&] { Insert(c, 60, "f"); }), DORV_FLDLIMIT);
  EXPECT_EQ(c.RecordCount(), records);
  EXPECT_EQ(c.Table()->LastAutoIncValue(), INT32_MAX);
}

TEST_F(RecordUpdateTest, KeepAutoIncrementTakesTheGivenIdentity) {
  TDataCursor& c = Open(BooksStructure());
  // With this setting the identity comes from the image instead of the counter. The counter is
  // still raised to the largest value given, here from 0 to 500, so that later automatic values
  // stay clear of it.
  c.SetKeepAutoInc(true);
  std::vector<uint8_t> image = NewImage(c);
  int32_t code = 1, id = 500;
  c.SetField(kCode, image.data(), &code);
  c.SetField(kId, image.data(), &id);
  c.InsertRecord(image.data(), true);
  EXPECT_EQ(Identity(image), 500);
  EXPECT_EQ(c.Table()->LastAutoIncValue(), 500);
  // A second record with the same identity is a duplicate in Sys Deleted.
  std::vector<uint8_t> twin = NewImage(c);
  // A different code keeps the primary key from being the reason for the refusal.
  code = 2;
  c.SetField(kCode, twin.data(), &code);
  c.SetField(kId, twin.data(), &id);
  EXPECT_EQ(CursorErrorFrom([&] { c.InsertRecord(twin.data(), true); }), DORV_KEYVIOL);
  c.SetKeepAutoInc(false);
  // Back in automatic mode the count goes on from 500, and the refused twin has used up no number.
  EXPECT_EQ(Identity(Insert(c, 3, "x")), 501);
}

// A refused insert or modify must leave no trace. The test records the word keys, slot count,
// block count and cursor position, provokes a duplicate on each unique index, and then compares
// everything with what was recorded.
TEST_F(RecordUpdateTest, KeyViolationsLeaveTableAndCountersUnchanged) {
  TDataCursor& c = Open(BooksStructure());
  Insert(c, 10, "alpha", "first memo");
  Insert(c, 20, "beta");
  const std::set<TWordKey> words = Words(c);
  const int32_t slots = c.Table()->DataFile().RecordSlotCount();
  const int32_t blocks = c.Table()->BlobFile().BlocksInUse();
  Find(c, 20);
  const int32_t currentSlot = c.CurrentSlot();

  struct TCase {
    int32_t code;
    const char* name;
    const char* index;
  };
  // The first case clashes on the code, and the primary index reports an empty name. The second
  // has a new code and clashes on the name alone, so it is found by a later index; writes made
  // before that check would show up in the counts below.
  for (const TCase& k : {TCase{10, "gamma", ""}, TCase{30, "alpha", "ByName"}}) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> image = NewImage(c);
    c.SetField(kCode, image.data(), &k.code);
    c.SetField(kName, image.data(), k.name);
    PutMemo(c, image, "some words that must not be indexed");
    // Caught by hand rather than with CursorErrorFrom, because the name of the violated index has
    // to be read from LastEngineError as well as the code.
    try {
      c.InsertRecord(image.data(), true);
      ADD_FAILURE() << "no key violation";
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_KEYVIOL);
      EXPECT_EQ(TrimText(LastEngineError().IndexName), k.index);
    }
    // The caller's image has been given no identity either, so it can be corrected and posted
    // again as a new record.
    EXPECT_EQ(Identity(image), 0);
    // Releases the buffer PutMemo opened for the refused image, so that the next case starts
    // without it.
    c.FreeBlobBuffers(true);
  }
  // Two records were stored and two inserts refused. A counter of 4 would mean that numbers are
  // drawn before the duplicate check.
  EXPECT_EQ(c.Table()->LastAutoIncValue(), 2);
  EXPECT_EQ(c.Table()->DataFile().RecordSlotCount(), slots);
  EXPECT_EQ(c.Table()->IndexFile().LiveRecordCount(), 2);
  EXPECT_EQ(c.Table()->BlobFile().BlocksInUse(), blocks);
  EXPECT_EQ(Words(c), words);
  EXPECT_EQ(c.CurrentSlot(), currentSlot);
  EXPECT_EQ(Codes(c), (std::vector<int32_t>{10, 20}));

  // A modify onto an existing key fails the same way and keeps the stored record.
  std::vector<uint8_t> image = Find(c, 20);
  // Only the name changes, so the clash is with record 10 in ByName, while the record's own code
  // is no duplicate of itself.
  c.SetField(kName, image.data(), "alpha");
  EXPECT_EQ(CursorErrorFrom([&] { c.ModifyRecord(image.data(), true, true); }), DORV_KEYVIOL);
  bool isNull = false;
  char name[21] = {};
  c.GetField(kName, Find(c, 20).data(), isNull, name);
  EXPECT_STREQ(name, "beta");
}

// Goes through the three stages at which field rules act: defaults when a blank image is made,
// conversion of strings and booleans in SetField, and the required, minimum and maximum checks
// when the record is posted.
TEST_F(RecordUpdateTest, FieldRulesAndChecksWithTheirMessages) {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  TFieldDesc code = TFieldDesc::Make(2, "code", field_type::kString, 0, 10);
  code.SetRequired(true);
  code.SetCharCase(TCharCase::kUpper);
  s.fields.push_back(code);
  TFieldDesc qty = TFieldDesc::Make(3, "qty", field_type::kInteger, 0);
  qty.SetMinValue("1");
  qty.SetMaxValue("100");
  qty.SetDefaultValue("5");
  s.fields.push_back(qty);
  TFieldDesc added = TFieldDesc::Make(4, "added", field_type::kDate, 0);
  // Written in small letters here and in capitals for the timestamp below: the keyword is
  // recognised either way.
  added.SetDefaultValue("current_date");
  added.SetMinValue("2000-01-01");
  s.fields.push_back(added);
  TFieldDesc flag = TFieldDesc::Make(5, "flag", field_type::kBoolean, 0);
  flag.SetDefaultValue("TRUE");
  s.fields.push_back(flag);
  TFieldDesc label = TFieldDesc::Make(6, "label", field_type::kString, 0, 8);
  // The label has a minimum and no default, and NULL counts as below the minimum. Images that are
  // meant to pass therefore have to set the label to at least "b".
  label.SetMinValue("b");
  s.fields.push_back(label);
  TFieldDesc stamp = TFieldDesc::Make(7, "stamp", field_type::kTimestamp, 0);
  stamp.SetDefaultValue("CURRENT_DATE");
  s.fields.push_back(stamp);
  TFieldDesc price = TFieldDesc::Make(8, "price", field_type::kBcd, 0, 0, 2);
  price.SetDefaultValue("12.5");
  s.fields.push_back(price);
  s.primaryIndex.SetKeyFields({2});
  s.primaryIndex.SetKeyLength(12);
  s.primaryIndex.SetUnique(true);
  TDataCursor& c = Open(s);

  std::vector<uint8_t> image = NewImage(c);
  bool isNull = true;
  int32_t v = 0;
  c.GetField(3, image.data(), isNull, &v);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(v, 5);
  c.GetField(4, image.data(), isNull, &v);
  // The day is taken from the field and not from the clock, so the timestamp default is compared
  // with the day the engine itself used.
  const int32_t today = v;
  EXPECT_GT(today, DayNumberFromCivil(2020, 1, 1));
  uint16_t b = 0;
  c.GetField(5, image.data(), isNull, &b);
  EXPECT_EQ(b, 1);
  c.GetField(6, image.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  double midnight = 0;
  c.GetField(7, image.data(), isNull, &midnight);
  // A date default in a timestamp field means the start of that day, hence the time part 0.
  EXPECT_EQ(midnight, TimestampFrom(today, 0));
  uint8_t bcd[34] = {};
  c.GetField(8, image.data(), isNull, bcd);
  // DecodeBcd answers the value in ten-thousandths, so 12.5 comes back as 125000.
  EXPECT_EQ(DecodeBcd(bcd), 125000);

  // Strings: cut, trailing spaces dropped, all spaces NULL, case mapped.
  c.SetField(2, image.data(), "   ");
  c.GetField(2, image.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  char text[11] = {};
  c.SetField(2, image.data(), "Abc  ");
  c.GetField(2, image.data(), isNull, text);
  EXPECT_FALSE(isNull);
  EXPECT_STREQ(text, "ABC");
  // Sixteen letters go into a field of ten. The surplus is dropped without an error, and the rest
  // is mapped to upper case as before.
  c.SetField(2, image.data(), "abcdefghijklmnop");
  c.GetField(2, image.data(), isNull, text);
  EXPECT_STREQ(text, "ABCDEFGHIJ");
  // Any nonzero value would do here: a boolean is stored as 1, not as the number passed in.
  const uint16_t seven = 7;
  c.SetField(5, image.data(), &seven);
  c.GetField(5, image.data(), isNull, &b);
  EXPECT_EQ(b, 1);

  // One broken rule per case: change spoils an otherwise valid image. An empty message means that
  // just the error code is compared.
  struct TCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    uint16_t code;
    std::string message;
  };
  const std::string table = name_;
  // The numbers sit right beside the limits: 0 and 101 around the range 1 to 100, and the day
  // before the minimum date. A limit that is off by one shows up here.
  const std::vector<TCase> cases = {
      {"required", [&](auto& im) { c.SetField(2, im.data(), nullptr); }, DORV_REQDERR,
       "A value must be provided for the field 'code' in the table '" + table + "'"},
      {"below",
       [&](auto& im) {
         int32_t q = 0;
         c.SetField(3, im.data(), &q);
       },
       DORV_MINVALERR,
       "The value for the field 'qty' in the table '" + table +
           "' is below the minimum allowable value"},
      {"above",
       [&](auto& im) {
         int32_t q = 101;
         c.SetField(3, im.data(), &q);
       },
       DORV_MAXVALERR,
       "The value for the field 'qty' in the table '" + table +
           "' is above the maximum allowable value"},
      {"date below",
       [&](auto& im) {
         int32_t d = DayNumberFromCivil(1999, 12, 31);
         c.SetField(4, im.data(), &d);
       },
       DORV_MINVALERR,
       "The value for the field 'added' in the table '" + table +
           "' is below the minimum allowable value"},
      {"string below", [&](auto& im) { c.SetField(6, im.data(), "a"); }, DORV_MINVALERR,
       "The value for the field 'label' in the table '" + table +
           "' is below the minimum allowable value"},
      {"null string below", [&](auto& im) { c.SetField(6, im.data(), nullptr); }, DORV_MINVALERR,
       ""},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from a fresh valid image, and its change comes last so that it overrides
    // the valid values. All of them can use the key K1 because none of the inserts may succeed;
    // the count of 1 further down confirms it.
    std::vector<uint8_t> im = NewImage(c);
    c.SetField(2, im.data(), "K1");
    c.SetField(6, im.data(), "b");
    k.change(im);
    try {
      c.InsertRecord(im.data(), true);
      ADD_FAILURE() << "no error";
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, k.code);
      if (!k.message.empty()) {
        EXPECT_EQ(e.what(), "Dorv Engine Error # " + std::to_string(k.code) + " " + k.message);
      }
    }
  }
  // Limits are inclusive.
  std::vector<uint8_t> im = NewImage(c);
  c.SetField(2, im.data(), "K1");
  c.SetField(6, im.data(), "b");
  // The quantity equals its maximum and the label "b" equals its minimum, so one insert covers
  // both ends.
  int32_t q = 100;
  c.SetField(3, im.data(), &q);
  c.InsertRecord(im.data(), true);
  EXPECT_EQ(c.RecordCount(), 1);

  // Validation comes before the duplicate check.
  std::vector<uint8_t> dup = NewImage(c);
  // The image breaks two rules at once, a duplicate key and a quantity of 0. The minimum error
  // must come first; once the quantity is 1, the same image gets as far as the key violation.
  c.SetField(2, dup.data(), "K1");
  q = 0;
  c.SetField(3, dup.data(), &q);
  c.SetField(6, dup.data(), "b");
  EXPECT_EQ(CursorErrorFrom([&] { c.InsertRecord(dup.data(), true); }), DORV_MINVALERR);
  q = 1;
  c.SetField(3, dup.data(), &q);
  EXPECT_EQ(CursorErrorFrom([&] { c.InsertRecord(dup.data(), true); }), DORV_KEYVIOL);
}

// Follows the blocks of one memo through its life: stored in a chain of blocks, shortened so that
// surplus blocks go to the free list, deleted, and then replaced by a memo of the first size that
// has to fit into the freed blocks.
TEST_F(RecordUpdateTest, MemoWriteRewriteAndDeleteFreeBlocks) {
  TDataCursor& c = Open(BooksStructure());
  const std::string big(2000, 'x');
  std::vector<uint8_t> stored = Insert(c, 1, "memo", big);
  // After the post the field holds the number of the first block, which is positive. A negative
  // value there would be the handle of a buffer still open.
  EXPECT_GT(le::I32(stored.data() + c.FieldDescs()[3].Offset() + 1), 0);
  EXPECT_EQ(c.OpenBlobCount(), 0);
  EXPECT_EQ(ReadMemo(c, Find(c, 1)), big);
  const int32_t blocks = c.Table()->BlobFile().BlocksInUse();
  // The text must span several blocks, or the shortening below would have none to free.
  EXPECT_GE(blocks, 4);
  EXPECT_EQ(c.Table()->BlobFile().FreeHead(), 0);

  // Reading past the end copies what is there.
  std::vector<uint8_t> image = Find(c, 1);
  uint32_t size = 0;
  ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kReadWrite, size), 0);
  ASSERT_EQ(c.TruncateBlob(kNotes, image.data(), 0), 0);
  ASSERT_EQ(c.WriteBlob(kNotes, image.data(), 0, 12, "twelve bytes"), 0);
  char buf[10];
  uint32_t read = 0;
  // The memo has 12 bytes, so from offset 5 there are 12 - 5 = 7 left of the 10 asked for. The
  // call reports the end of the blob and still delivers those 7 bytes with their count.
  EXPECT_EQ(c.ReadBlob(kNotes, image.data(), 5, 10, buf, read), DORV_ENDOFBLOB);
  EXPECT_EQ(read, 7u);
  // The buffer gets no terminator, so the string is built with the length that was read.
  EXPECT_EQ(std::string(buf, 7), "e bytes");
  // A rewrite to a short text frees the surplus blocks.
  c.ModifyRecord(image.data(), true, true);
  EXPECT_EQ(ReadMemo(c, Find(c, 1)), "twelve bytes");
  EXPECT_NE(c.Table()->BlobFile().FreeHead(), 0);

  // A delete frees the rest; a new memo of the first size grows the file no further.
  Find(c, 1);
  c.DeleteRecord(c.CurrentRecord().data(), true);
  Insert(c, 2, "again", big);
  EXPECT_EQ(c.Table()->BlobFile().BlocksInUse(), blocks);
  EXPECT_EQ(ReadMemo(c, Find(c, 2)), big);
}

// Pins down the stored layout byte by byte. Tables written earlier depend on it, so a failure here
// means that the format has changed, not just the code.
TEST_F(RecordUpdateTest, StoredRecordBytes) {
  TDataCursor& c = Open(BooksStructure());
  // A first record without a memo moves the tested one to slot 2 and identity 2, while its memo
  // still gets the first block of the blob file.
  Insert(c, 7, "x");
  Insert(c, 8, "Ab", "memo");
  TRecord* record = nullptr;
  ASSERT_TRUE(c.Table()->DataFile().GetRecord(nullptr, 2, 1, false, false, record));
  // The image belongs to the record cache and may be used only while the record is pinned, so the
  // bytes are copied before the unpin.
  std::vector<uint8_t> bytes(record->Image(), record->Image() + c.RecordSize());
  c.Table()->DataFile().UnpinRecord(record);
  // Status, slot, identity.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
            (std::vector<uint8_t>{0, 2, 0, 0, 0, 2, 0, 0, 0}));
  const TFieldDesc& code = c.FieldDescs()[1];
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + code.Offset(), bytes.begin() + code.Offset() + 5),
            (std::vector<uint8_t>{1, 8, 0, 0, 0}));
  const TFieldDesc& name = c.FieldDescs()[2];
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + name.Offset(), bytes.begin() + name.Offset() + 4),
            (std::vector<uint8_t>{1, 'A', 'b', 0}));
  // Memo: has-value, first block, the value number the chain carries.
  const TFieldDesc& notes = c.FieldDescs()[3];
  EXPECT_EQ(bytes[notes.Offset()], 1);
  EXPECT_EQ(le::I32(bytes.data() + notes.Offset() + 1), 1);
  EXPECT_EQ(le::I32(bytes.data() + notes.Offset() + 5),
            c.Table()->HeaderSnapshot().LastBlobNumber());
  // A word key: marker, field number, upper-cased word, identity with the sign bit inverted.
  uint8_t key[kTextKeyLength];
  c.TextWords().BuildWordKey(kName, "Ab", 2, key);
  std::vector<uint8_t> expected(kTextKeyLength, 0);
  expected[0] = 1;
  // Field 3 fits in the low byte of the two-byte number, so byte 1 stays 0. Identity 2 fills bytes
  // 64 to 67 as 80 00 00 02.
  expected[2] = kName;
  expected[3] = 'A';
  expected[4] = 'B';
  expected[64] = 0x80;
  expected[67] = 2;
  EXPECT_EQ(std::vector<uint8_t>(key, key + kTextKeyLength), expected);
}

TEST_F(RecordUpdateTest, BlobBufferLimitsAndHandles) {
  TDataCursor& c = Open(BooksStructure());
  // One image more than the 128 buffers a cursor may hold. Each image is a separate vector with a
  // memo field of its own, so each needs a separate buffer.
  std::vector<std::vector<uint8_t>> images(129, NewImage(c));
  uint32_t size = 0;
  for (int k = 0; k < 128; ++k)
    ASSERT_EQ(c.OpenBlob(kNotes, images[size_t(k)].data(), TBlobOpenMode::kRead, size), 0);
  EXPECT_EQ(c.OpenBlob(kNotes, images[128].data(), TBlobOpenMode::kRead, size), DORV_OPENBLOBLIMIT);
  // The image's own buffer is reused even then.
  EXPECT_EQ(c.OpenBlob(kNotes, images[0].data(), TBlobOpenMode::kRead, size), 0);
  EXPECT_EQ(c.OpenBlob(kName, images[0].data(), TBlobOpenMode::kRead, size), DORV_NOTABLOB);
  // This empties the cursor's list but does not touch the images, which keep their old handles.
  // The next two calls use such an image to show that a stale handle is refused rather than taken
  // for a new buffer.
  c.FreeBlobBuffers(true);
  EXPECT_EQ(c.OpenBlobCount(), 0);
  // A handle the cursor no longer has.
  EXPECT_EQ(c.OpenBlob(kNotes, images[1].data(), TBlobOpenMode::kRead, size),
            DORV_INVALIDBLOBOFFSET);
  EXPECT_EQ(c.ReadBlob(kNotes, images[1].data(), 0, 1, nullptr, size), DORV_INVALIDBLOBHANDLE);
  // Two openers: the first close keeps the handle.
  std::vector<uint8_t> image = NewImage(c);
  ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kWrite, size), 0);
  ASSERT_EQ(c.OpenBlob(kNotes, image.data(), TBlobOpenMode::kWrite, size), 0);
  // Openings of one buffer are counted. After the first close the field still holds the negative
  // handle; the second close releases the buffer and, as nothing was stored, the field goes back
  // to 0.
  EXPECT_EQ(c.CloseBlob(kNotes, image.data()), 0);
  EXPECT_LT(le::I32(image.data() + c.FieldDescs()[3].Offset() + 1), 0);
  EXPECT_EQ(c.CloseBlob(kNotes, image.data()), 0);
  EXPECT_EQ(le::I32(image.data() + c.FieldDescs()[3].Offset() + 1), 0);
  EXPECT_EQ(c.OpenBlobCount(), 0);
}

TEST_F(RecordUpdateTest, WordKeysFollowInsertModifyAndDelete) {
  TDataCursor& c = Open(BooksStructure());
  // The text exercises the word rules together: "The" is a stop word, the hyphen separates SEA
  // from SHORE, brackets and the exclamation mark are dropped, and the repeated "green" gives a
  // single key.
  std::vector<uint8_t> first = Insert(c, 1, "The Sea-Shore (1880)!", "red green green");
  const int32_t slot = le::I32(first.data() + 1);
  EXPECT_EQ(Words(c), (std::set<TWordKey>{{kName, "1880", 1, slot},
                                          {kName, "SEA", 1, slot},
                                          {kName, "SHORE", 1, slot},
                                          {kNotes, "GREEN", 1, slot},
                                          {kNotes, "RED", 1, slot}}));
  // The same word in both fields: one key per field.
  Insert(c, 2, "It's blue", "blue it");
  // The apostrophe is left out without splitting the word, so "It's" becomes ITS and is kept,
  // while the plain "it" in the memo yields no key. The record adds three keys to the five there
  // were, which makes eight.
  EXPECT_EQ(Words(c).count({kName, "ITS", 2, 2}), 1u);
  EXPECT_EQ(Words(c).count({kName, "BLUE", 2, 2}), 1u);
  EXPECT_EQ(Words(c).count({kNotes, "BLUE", 2, 2}), 1u);
  EXPECT_EQ(Words(c).size(), 8u);

  // Only a memo change: RED goes, BLUE comes, GREEN stays as it was.
  std::vector<uint8_t> image = Find(c, 1);
  PutMemo(c, image, "green blue");
  c.ModifyRecord(image.data(), true, true);
  std::set<TWordKey> words = Words(c);
  EXPECT_EQ(words.count({kNotes, "RED", 1, slot}), 0u);
  EXPECT_EQ(words.count({kNotes, "BLUE", 1, slot}), 1u);
  EXPECT_EQ(words.count({kNotes, "GREEN", 1, slot}), 1u);
  EXPECT_EQ(words.size(), 8u);
  // A change outside the indexed fields moves no word.
  image = Find(c, 1);
  int32_t code = 5;
  c.SetField(kCode, image.data(), &code);
  // Both images have the same name and memo, so there is no key to move and the answer is false.
  // The code is not part of a word key.
  EXPECT_FALSE(c.UpdateRecordWords(image.data(), Find(c, 1).data()));
  c.ModifyRecord(image.data(), true, true);
  EXPECT_EQ(Words(c), words);
  EXPECT_EQ(Codes(c), (std::vector<int32_t>{2, 5}));

  // Delete removes the record's words, memo words included.
  Find(c, 5);
  c.DeleteRecord(c.CurrentRecord().data(), true);
  words = Words(c);
  // What is left are the three keys of the second record: ITS and BLUE from the name and BLUE from
  // the memo.
  EXPECT_EQ(words.size(), 3u);
  for (const TWordKey& w : words) EXPECT_EQ(std::get<2>(w), 2);

  // A word key that has gone missing makes the delete fail.
  TTextWordIndex& text = c.TextWords();
  uint8_t key[kTextKeyLength];
  text.BuildWordKey(kName, "ITS", 2, key);
  test::TTestWriter w(c);
  TActiveIndex index(c.Table()->IndexFile());
  index.Select(w.Order(kTextIndex));
  // Takes the key of ITS out behind the cursor's back, so the index no longer agrees with the
  // stored record. The delete must report that instead of passing over the missing key.
  index.DeleteKey(key);
  Find(c, 2);
  EXPECT_EQ(CursorErrorFrom([&] { c.DeleteRecord(c.CurrentRecord().data(), true); }),
            DORV_INDEXCORRUPT);
}

// Empties the text index by hand and rebuilds it from the stored records. The rebuilt keys must
// equal those the inserts had made, so both ways of indexing have to cut words alike.
TEST_F(RecordUpdateTest, IndexRecordWordsRebuildsTheKeysOfStoredRecords) {
  TDataCursor& c = Open(BooksStructure());
  Insert(c, 1, "Harbour lights", "tide and harbour");
  Insert(c, 2, "Quiet", "");
  Insert(c, 3, "", "only memo words");
  const std::set<TWordKey> words = Words(c);
  // Two words from the first name, two from its memo without the stop word "and", one from "Quiet"
  // and three from the last memo make eight.
  ASSERT_EQ(words.size(), 8u);
  TDataTable& t = *c.Table();
  t.BeginWrite();
  TActiveIndex index(t.IndexFile());
  index.Select(test::TTestWriter(c).Order(kTextIndex));
  // The loop runs over the copied set and not over the index, so deleting keys cannot disturb the
  // walk. The slot is not needed, as a key is built from field, word and identity.
  for (const auto& [field, word, identity, slot] : words) {
    uint8_t key[kTextKeyLength];
    c.TextWords().BuildWordKey(field, word, identity, key);
    index.DeleteKey(key);
  }
  t.EndWrite();
  // Without this check the comparison at the end could pass on keys that had never been removed.
  ASSERT_TRUE(Words(c).empty());
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  c.First();
  t.BeginWrite();
  while (c.Next(image.data()) == 0) c.IndexRecordWords(image.data());
  t.EndWrite();
  EXPECT_EQ(Words(c), words);
  // Indexing has to open the memos to read their words; none of those buffers may stay behind
  // after the walk.
  EXPECT_EQ(c.OpenBlobCount(), 0);
}

// The stop words and character sets belong to the table, not to the cursor. A second cursor must
// find the changed settings after the first has gone.
TEST_F(RecordUpdateTest, TextSettingsAreStoredAndReadBack) {
  TDataCursor& c = Open(BooksStructure());
  EXPECT_EQ(c.GetStopWords().Count(), 22);
  TLanguageStringList none = MakeWordList(0, 0);
  c.SetTextIndexSettings(&none, DefaultSpaceChars(), DefaultIncludeChars());
  Insert(c, 1, "A the");
  // Both words of "A the" are on the default stop list and would give no key. With the empty list
  // they give two.
  EXPECT_EQ(Words(c).size(), 2u);
  c.Close();
  cursors_.clear();
  // The table still exists, so Open does not create it again, and the empty list can only have
  // come from the table's stored settings.
  TDataCursor& again = Open(BooksStructure());
  EXPECT_EQ(again.GetStopWords().Count(), 0);
  EXPECT_EQ(again.GetSpaceChars(), DefaultSpaceChars());
}

TEST_F(RecordUpdateTest, CopyCurrentRecordCopiesValuesAndMemo) {
  TDataCursor& c = Open(BooksStructure());
  std::vector<uint8_t> image(size_t(c.RecordSize()));
  // The cursor is open but stands on no record yet. This is answered with a return code and not
  // with an exception.
  EXPECT_EQ(c.CopyCurrentRecord(image.data()), DORV_NOCURRREC);
  Insert(c, 1, "source", "copied memo");
  Find(c, 1);
  ASSERT_EQ(c.CopyCurrentRecord(image.data()), 0);
  int32_t code = 2;
  // Code and name are both unique, so the copy needs new values for both before it can be stored
  // beside its source.
  c.SetField(kCode, image.data(), &code);
  c.SetField(kName, image.data(), "copy");
  c.InsertRecord(image.data(), true);
  EXPECT_EQ(Identity(image), 2);
  // Both records must read the memo: the copy has the text, and storing it has not taken the
  // source's text away.
  EXPECT_EQ(ReadMemo(c, Find(c, 2)), "copied memo");
  EXPECT_EQ(ReadMemo(c, Find(c, 1)), "copied memo");
}

TEST_F(RecordUpdateTest, UpdatesOnAReadOnlyCursorAreRefused) {
  // Opened and closed just to create the table. The cursor under test is then set up by hand,
  // because Open has no parameter for read-only. Being a local variable, it is gone before
  // TearDown deletes the table.
  Open(BooksStructure()).Close();
  cursors_.clear();
  auto c = std::make_unique<TDataCursor>(dir_);
  c->SetTableName(name_);
  c->SetInMemory(true);
  c->SetReadOnly(true);
  c->Open();
  std::vector<uint8_t> image = NewImage(*c);
  EXPECT_EQ(CursorErrorFrom([&] { c->InsertRecord(image.data(), true); }), DORV_OSEACCES);
}

// Two sessions take turns writing to one table, so each has to pick up the other's counters, index
// pages and memo blocks before its own insert. The second half turns to conflicts: a duplicate of
// the other's key, and a record the other has locked.
TEST_F(RecordUpdateTest, TwoSessionsInsertIntoOneTable) {
  TDataCursor& mine = Open(BooksStructure());
  TDataCursor& theirs = Open(BooksStructure(), OtherDirectory());
  for (int k = 0; k < 20; ++k) {
    // This session writes the even codes and the other the odd ones, so together they give 0 to 39
    // without gaps. The memos are spread so that code 0 has one of mine, and code 3, from k = 1,
    // has one of theirs.
    Insert(mine, 2 * k, "m" + std::to_string(k), k % 3 == 0 ? "memo of mine" : "");
    Insert(theirs, 2 * k + 1, "t" + std::to_string(k), k % 3 == 1 ? "memo of theirs" : "");
  }
  std::vector<int32_t> all;
  for (int k = 0; k < 40; ++k) all.push_back(k);
  EXPECT_EQ(Codes(mine), all);
  EXPECT_EQ(Codes(theirs), all);
  EXPECT_EQ(mine.Table()->LastAutoIncValue(), 40);
  EXPECT_EQ(theirs.RecordCount(), 40);
  // Identities are unique across both writers.
  std::set<int32_t> ids;
  for (int k = 0; k < 40; ++k) ids.insert(Identity(Find(theirs, k)));
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(ReadMemo(theirs, Find(theirs, 0)), "memo of mine");
  EXPECT_EQ(ReadMemo(mine, Find(mine, 3)), "memo of theirs");
  // Their duplicate of my key is refused.
  std::vector<uint8_t> image = NewImage(theirs);
  int32_t code = 0;
  theirs.SetField(kCode, image.data(), &code);
  // A name not yet in the table leaves the code as the one clash.
  theirs.SetField(kName, image.data(), "new");
  EXPECT_EQ(CursorErrorFrom([&] { theirs.InsertRecord(image.data(), true); }), DORV_KEYVIOL);
  // Their edit lock keeps my delete off the record.
  session_.SetLockRetryCount(1);
  session_.SetLockWaitTime(1);
  std::vector<uint8_t> copy = Find(theirs, 4);
  // The true asks for the record lock, which stays until the edit is posted or cancelled. The low
  // retry count and wait time above keep the refused delete from waiting long.
  ASSERT_EQ(theirs.GetCurrentRecord(copy.data(), true), 0);
  Find(mine, 4);
  EXPECT_EQ(CursorErrorFrom([&] { mine.DeleteRecord(mine.CurrentRecord().data(), true); }),
            DORV_RECLOCKFAILED);
  theirs.SetField(kName, copy.data(), "changed");
  theirs.ModifyRecord(copy.data(), true, true);
  EXPECT_EQ(theirs.LockedRecord(), 0);
  // The record is read again because the other session has changed its name since; the delete is
  // to work from the present image.
  std::vector<uint8_t> mineNow = Find(mine, 4);
  mine.DeleteRecord(mineNow.data(), true);
  EXPECT_EQ(theirs.RecordCount(), 39);
}

// Both sessions read the record before either writes. In strict mode a post compares the copy read
// for the edit with what is stored, so the second writer is refused instead of overwriting the
// first one's change.
TEST_F(RecordUpdateTest, StrictChangeDetectionRefusesAStaleEdit) {
  session_.SetStrictChangeDetection(true);
  TDataCursor& mine = Open(BooksStructure());
  TDataCursor& theirs = Open(BooksStructure(), OtherDirectory());
  Insert(mine, 1, "original");
  std::vector<uint8_t> edit = Find(mine, 1);
  std::vector<uint8_t> other = Find(theirs, 1);
  theirs.SetField(kName, other.data(), "theirs");
  theirs.ModifyRecord(other.data(), true, true);
  mine.SetField(kName, edit.data(), "mine");
  EXPECT_EQ(CursorErrorFrom([&] { mine.ModifyRecord(edit.data(), true, true); }),
            DORV_KEYORRECDELETED);
  // The refusal sticks until the edit is cancelled.
  EXPECT_EQ(CursorErrorFrom([&] { mine.ModifyRecord(edit.data(), true, true); }),
            DORV_KEYORRECDELETED);
  mine.CancelEdit();
  // Cancelling alone is not enough: the record has to be read again, so that the new edit starts
  // from the name the other session stored.
  edit = Find(mine, 1);
  mine.SetField(kName, edit.data(), "mine");
  mine.ModifyRecord(edit.data(), true, true);
  bool isNull = false;
  char name[21] = {};
  theirs.GetField(kName, Find(theirs, 1).data(), isNull, name);
  EXPECT_STREQ(name, "mine");
  EXPECT_FALSE(mine.Table()->IsRecordLocked(mine.CurrentSlot()));
}

TEST_F(RecordUpdateTest, StrictChangeDetectionEditLeavesNoLockBehind) {
  session_.SetStrictChangeDetection(true);
  session_.SetLockRetryCount(1);
  session_.SetLockWaitTime(1);
  TDataCursor& mine = Open(BooksStructure());
  TDataCursor& theirs = Open(BooksStructure(), OtherDirectory());
  Insert(mine, 1, "original");
  // The dataset's edit: the copy is compared, and the post takes and gives back the lock.
  std::vector<uint8_t> edit = Find(mine, 1);
  ASSERT_EQ(mine.GetCurrentRecord(edit.data(), true), 0);
  mine.SetField(kName, edit.data(), "mine");
  mine.ModifyRecord(edit.data(), true, true);
  EXPECT_FALSE(mine.Table()->IsRecordLocked(mine.CurrentSlot()));
  // A cancelled edit holds no lock either.
  edit = Find(mine, 1);
  ASSERT_EQ(mine.GetCurrentRecord(edit.data(), true), 0);
  mine.CancelEdit();
  EXPECT_FALSE(mine.Table()->IsRecordLocked(mine.CurrentSlot()));
  std::vector<uint8_t> other = Find(theirs, 1);
  // CursorErrorFrom answers 0 when nothing is raised, so this expects the delete to go through.
  EXPECT_EQ(CursorErrorFrom([&] { theirs.DeleteRecord(other.data(), true); }), 0);
  EXPECT_EQ(theirs.RecordCount(), 0);
}

// A German table sorts its keys, ranges and seeks by the language, and upper-cases its words by it.
TEST_F(RecordUpdateTest, GermanTableKeysRangesAndWords) {
  TTableStructure s = BooksStructure();
  // This is the one difference from the other tests' table; sorting, seeking and upper-casing all
  // take the language from it.
  s.languageId = 1031;
  TDataCursor& c = Open(s);
  // Byte order would put \xC4pfel (Äpfel) after Zebra; German sorts it as Apfel, before Ast.
  Insert(c, 1, "Zebra");
  // The literals are split because a hex escape takes in all hex digits that follow: "\xFCber"
  // would read b and e as part of the number. The letters p and l are no hex digits, so "\xC4pfel"
  // and "\xF6l" need no split.
  Insert(c, 2, "\xC4pfel", "\xFC" "ber \xDC" "ber \xF6l");
  Insert(c, 3, "Birne");
  Insert(c, 4, "Ast");
  // From here on the active index is ByName, so probes carry a name, and record numbers count
  // positions in name order. Find seeks by code and cannot be used while this index is selected.
  c.SelectIndexByName("ByName");
  auto names = [&] {
    std::vector<std::string> seen;
    std::vector<uint8_t> image(size_t(c.RecordSize()));
    c.First();
    while (c.Next(image.data()) == 0) {
      bool isNull = false;
      char name[21] = {};
      c.GetField(kName, image.data(), isNull, name);
      seen.push_back(name);
    }
    return seen;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"\xC4pfel", "Ast", "Birne", "Zebra"}));

  std::vector<uint8_t> from = NewImage(c), to = NewImage(c);
  c.SetField(kName, from.data(), "A");
  c.SetField(kName, to.data(), "C");
  // The limits need not be stored keys. Everything from "A" up to "C" counts, which leaves out
  // Zebra, and both the record count and the walk keep to the range.
  c.SetRange(from.data(), 0, to.data(), 0);
  EXPECT_EQ(c.RecordCount(), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"\xC4pfel", "Ast", "Birne"}));
  // The seeks and record numbers below refer to the whole table again.
  c.CancelRange();

  std::vector<uint8_t> probe = NewImage(c), out(size_t(c.RecordSize()));
  c.SetField(kName, probe.data(), "\xC4pfel");
  EXPECT_TRUE(c.SeekKey(probe.data(), 0, false, out.data()));
  EXPECT_EQ(c.GetRecNo(), 1);
  // The marks are ignored: Apfel is the same key, and a second Apfel is a duplicate.
  c.SetField(kName, probe.data(), "Apfel");
  EXPECT_TRUE(c.SeekKey(probe.data(), 0, false, nullptr));
  EXPECT_EQ(c.GetRecNo(), 1);
  EXPECT_EQ(CursorErrorFrom([&] { Insert(c, 5, "Apfel"); }), DORV_KEYVIOL);
  c.SetField(kName, probe.data(), "Ar");
  // "Ar" lies between Apfel and Ast and is not in the table. The nearest-match seek says so by
  // answering false, yet leaves the cursor on the next record, Ast, which is number 2.
  EXPECT_FALSE(c.SeekKey(probe.data(), 0, true, nullptr));
  EXPECT_EQ(c.GetRecNo(), 2);

  // Words are upper-cased by the language; the two spellings of one word give one key.
  std::set<std::string> words;
  for (const TWordKey& k : Words(c))
    if (std::get<2>(k) == 2) words.insert(std::to_string(std::get<0>(k)) + ":" + std::get<1>(k));
  // Field 3 is the name and 4 the memo. The small and the capital spelling of the same word in the
  // memo fall together, so its three words give two keys.
  EXPECT_EQ(words, (std::set<std::string>{"3:\xC4PFEL", "4:\xDC" "BER", "4:\xD6L"}));
}

// A cursor remembers a place, and when the record there is deleted by another session it settles
// on a neighbour. Post, delete and edit must each notice that this is no longer the record the
// caller meant, and must fail with nothing written and no lock kept.
TEST_F(RecordUpdateTest, PostWithoutEditLockNeverLandsOnAnotherRecord) {
  TDataCursor& mine = Open(BooksStructure());
  TDataCursor& theirs = Open(BooksStructure(), OtherDirectory());
  Insert(mine, 1, "one");
  Insert(mine, 2, "two");
  // The record is read without asking for a lock, which is what lets the other session delete it
  // in the meantime.
  std::vector<uint8_t> edit = Find(mine, 1);
  std::vector<uint8_t> gone = Find(theirs, 1);
  theirs.DeleteRecord(gone.data(), true);
  // Mine re-finds its place on record 2 when it sees the change: the post must not write there.
  mine.SetField(kName, edit.data(), "edited");
  EXPECT_EQ(CursorErrorFrom([&] { mine.ModifyRecord(edit.data(), true, true); }),
            DORV_KEYORRECDELETED);
  bool isNull = false;
  char name[21] = {};
  theirs.GetField(kName, Find(theirs, 2).data(), isNull, name);
  EXPECT_STREQ(name, "two");
  EXPECT_EQ(theirs.RecordCount(), 1);
  // To check the record, the post may have locked the one the cursor had moved to; after the
  // refusal that lock must be gone.
  EXPECT_FALSE(mine.Table()->IsRecordLocked(2));
  // A delete without the caller's copy is held to the same record.
  Insert(theirs, 3, "three");
  Find(mine, 3);
  theirs.DeleteRecord(Find(theirs, 3).data(), true);
  // With no copy handed in, the cursor has to go by the record it was last placed on. The count
  // below shows that record 2 was not deleted in its stead.
  EXPECT_EQ(CursorErrorFrom([&] { mine.DeleteRecord(nullptr, true); }), DORV_KEYORRECDELETED);
  EXPECT_EQ(theirs.RecordCount(), 1);
  // So is an edit of a record that went.
  Insert(theirs, 4, "four");
  edit = Find(mine, 4);
  theirs.DeleteRecord(Find(theirs, 4).data(), true);
  EXPECT_EQ(CursorErrorFrom([&] { mine.GetCurrentRecord(edit.data(), true); }), DORV_KEYORRECDELETED);
  EXPECT_EQ(mine.LockedRecord(), 0);
  EXPECT_FALSE(mine.Table()->IsRecordLocked(3));
}

}  // namespace
}  // namespace dorv
