// Field values read from record images, memo texts read whole from the BLOB file, and the book
// search's case: TEXTSEARCH on a memo that no word index covers, record by record.
#include "engine/cursor/FieldAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/cursor/Filter.h"
#include "engine/expr/TextMatch.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/CursorTestUtil.h"

namespace dorv {
namespace {

// Builds rows byte by byte in an in-memory table and checks that field reads and memo filters give
// back what was stored. Append puts a row together from its image, memo blocks, record slot and
// status key, then returns the image as the data file holds it. The tests decode such images with
// the field readers, or activate a filter on the cursor and compare the slots it visits with the
// expected ones. Each test has a fresh table, so slots and identities count from 1 in the order of
// the Append calls.
class FilterFieldAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is named after the running test and has to exist before the cursor opens it.
    dir_ = session_.OpenDirectory("Memory", "");
    name_ = std::string("Fields_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TTableStructure s;
    s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
    s.fields.push_back(TFieldDesc::Make(2, "n", field_type::kInteger, 0));
    s.fields.push_back(TFieldDesc::Make(3, "title", field_type::kString, 0, 10));
    s.fields.push_back(TFieldDesc::Make(4, "notes", field_type::kBlob, field_subtype::kMemo));
    test::CreateTable(dir_, name_, s);
    cursor_ = std::make_unique<TDataCursor>(dir_);
    cursor_->SetTableName(name_);
    cursor_->SetInMemory(true);
    cursor_->Open();
  }
  void TearDown() override {
    // The cursor goes first, because it still has the table open.
    cursor_.reset();
    dir_->DeleteTable(name_, true);
  }

  // Field numbers start at 1 and the descriptor list at 0, so Field(3) is element 2, the title.
  const TFieldDesc& Field(int n) const { return cursor_->FieldDescs()[size_t(n - 1)]; }

  // Appends a record; an empty title or notes text is NULL. Answers the stored image.
  std::vector<uint8_t> Append(int32_t n, const std::string& title, const std::string& notes) {
    TDataTable& t = *cursor_->Table();
    t.BeginWrite();
    TRecord* record = nullptr;
    if (!t.DataFile().AllocateRecord(nullptr, record)) throw std::runtime_error("allocate");
    const int32_t slot = record->SlotNumber();
    record->Clear(true);
    // Zeroed bytes leave the NULL flag of every field at 0, so a field that is not filled in below
    // reads as NULL.
    std::vector<uint8_t> image(size_t(cursor_->RecordSize()), 0);
    test::PutInt(Field(2), image.data(), n);
    if (!title.empty()) {
      // The byte at a field's offset is 1 for a value, and the data follows it. The title must fit
      // the 10 characters of its field, since the copy takes its length from the text.
      image[Field(3).Offset()] = 1;
      std::memcpy(image.data() + Field(3).Offset() + 1, title.data(), title.size());
    }
    if (!notes.empty()) {
      TBlobBuffer blob(t.BlobFile(), nullptr);
      blob.SetValueNumber(t.NextBlobNumber());
      blob.SetSize(uint32_t(notes.size()));
      std::memcpy(blob.Data(), notes.data(), notes.size());
      blob.Store();
      uint8_t* p = image.data() + Field(4).Offset();
      p[0] = 1;
      // The record holds only a reference to the memo: its first block and its value number. Both
      // are read after Store has written the blocks.
      const int32_t first = blob.FirstBlock(), number = blob.ValueNumber();
      std::memcpy(p + 1 + kBlobFirstBlockOffset, &first, 4);
      std::memcpy(p + 1 + kBlobValueNumberOffset, &number, 4);
    }
    record->CopyFields(image.data());
    record->SetStatus(record_image::kLive);
    record->SetDirty(true);
    // The image is copied back while the record is still pinned. It now carries the id, identity,
    // slot and status, which the hand-built image lacked and which the status key and the tests
    // read.
    std::memcpy(image.data(), record->Image(), image.size());
    t.DataFile().UnpinRecord(record);
    test::TTestWriter keys(*cursor_);
    TActiveIndex deleted(t.IndexFile());
    deleted.Select(keys.Order(kDeletedIndex));
    uint8_t status[kDeletedKeyLength];
    TKeyOrder::BuildStatusKey(image.data(), status);
    deleted.InsertKey(status, slot);
    t.IndexFile().IncLiveCount();
    t.FlushBuffers({.ForceDataHeader = true, .ForceIndexHeader = true});
    t.EndWrite();
    return image;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(FilterFieldAccessTest, ValuesOfARecordImage) {
  const std::string longText(1500, 'x');
  // The memo has 1500 + 7 = 1507 bytes, so it needs at least three blocks of 512. The word at its
  // end is lost if reading stops early.
  const std::vector<uint8_t> image = Append(42, "Title", longText + " needle");
  TDataTable& t = *cursor_->Table();
  EXPECT_FALSE(FieldIsNull(Field(1), image.data()));  // the auto-increment field is never NULL
  EXPECT_EQ(RecordIdentity(image.data()), 1);
  TExpToken* node = AcquireToken();
  node->DataType = ExpType::Integer;
  ReadFieldValue(t, Field(1), image.data(), *node);
  EXPECT_EQ(IntegerOf(*node), 1);
  ReadFieldValue(t, Field(2), image.data(), *node);
  EXPECT_EQ(node->IsNull, 0);
  EXPECT_EQ(IntegerOf(*node), 42);
  // One token serves all the reads, so its type is set to suit the field before each change of
  // kind.
  node->DataType = ExpType::String;
  ReadFieldValue(t, Field(3), image.data(), *node);
  EXPECT_EQ(TextOf(*node), "Title");
  node->DataType = ExpType::Blob;
  node->SubType = ExpSubType::Memo;
  ReadFieldValue(t, Field(4), image.data(), *node);
  EXPECT_EQ(std::string(TextOf(*node)), longText + " needle");  // across several 512-byte blocks
  ReleaseToken(node);

  const std::vector<uint8_t> empty = Append(0, "", "");
  EXPECT_TRUE(FieldIsNull(Field(3), empty.data()));
  EXPECT_TRUE(FieldIsNull(Field(4), empty.data()));
  // Text from an earlier read must be cleared by a NULL memo, not left in place.
  std::string text = "left over";
  ReadFieldText(t, Field(4), empty.data(), text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(BlobReferenceOf(Field(4), empty.data()).firstBlock, 0);
}

TEST_F(FilterFieldAccessTest, TextSearchOnAMemoRecordByRecord) {
  Append(1, "a", "The red house by the sea");
  Append(2, "b", "A blue car");
  Append(3, "c", "");
  Append(4, "d", "Houses and red cars");
  // Slot 3 has a NULL memo: it fails the search for 'red' and so appears under = FALSE. LIKE
  // '%car%' finds "cars" in slot 4 as a substring, where a word search would need 'car*'.
  const struct {
    const char* text;
    std::vector<int32_t> slots;
  } cases[] = {
      {"TEXTSEARCH('red' IN notes)", {1, 4}},
      {"TEXTSEARCH('hous*' IN notes)", {1, 4}},
      {"TEXTSEARCH('the' IN notes)", {1, 2, 3, 4}},  // stop words only: every record
      {"TEXTSEARCH('red' IN notes) = FALSE", {2, 3}},
      {"notes LIKE '%car%'", {2, 4}},
  };
  for (const auto& c : cases) {
    TFilter* f = AddFilter(*cursor_, nullptr, c.text, {});
    EXPECT_EQ(f->Level(), 0) << c.text;
    ActivateFilter(*cursor_, f);
    std::vector<int32_t> shown;
    cursor_->First();
    while (cursor_->Next(nullptr) == 0) shown.push_back(cursor_->CurrentSlot());
    EXPECT_EQ(shown, c.slots) << c.text;
    // Active filters combine, so each one is removed before the next case.
    RemoveFilter(*cursor_, f);
  }
}

TEST_F(FilterFieldAccessTest, MemoScanFromTheBlocksAgreesWithTheWholeText) {
  // Memos of many blocks, words across block boundaries, a NUL that ends one text early: the
  // filter, which scans each memo straight from its blocks, selects what matching the whole
  // text selects, and the memo's value is the text up to its NUL.
  using namespace std::string_literals;
  // The fixed seed and plain remainders give the same texts on every run.
  std::mt19937 rng(11);
  const char* vocabulary[] = {"red", "house", "Houses", "sea", "tide", "ferry", "car", "cars", "the", "seashore"};
  const char* gaps[] = {" ", " ", ", ", "'", "-", "\r\n"};
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Lengths run from 0 to 2499, and the last word and gap may go a few bytes beyond. A length of
    // 0 gives an empty text, which Append stores as NULL.
    const size_t length = rng() % 2500;
    while (text.size() < length) {
      text += vocabulary[rng() % std::size(vocabulary)];
      text += gaps[rng() % std::size(gaps)];
    }
    // This applies to i = 3, 10, 17, 24, 31 and 38. The s suffix keeps the leading NUL; a plain
    // literal would end there and insert nothing. The "ferry" behind the NUL must not count as a
    // match.
    if (i % 7 == 3) text.insert(text.size() / 2, "\0ferry "s);
    texts.push_back(text);
    images.push_back(Append(i, "t", text));
  }
  TDataTable& t = *cursor_->Table();
  TExpToken* node = AcquireToken();
  node->DataType = ExpType::Blob;
  node->SubType = ExpSubType::Memo;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Without a NUL, find gives npos and substr keeps the whole text.
    const std::string upToNul = texts[i].substr(0, texts[i].find('\0'));
    std::string text;
    ReadFieldText(t, Field(4), images[i].data(), text);
    EXPECT_EQ(text, upToNul) << i;
    ReadFieldValue(t, Field(4), images[i].data(), *node);
    EXPECT_EQ(std::string(TextOf(*node)), upToNul) << i;
    // The value's size covers at least the text and one terminating byte.
    EXPECT_GE(node->ValueSize, int32_t(upToNul.size()) + 1);
  }
  ReleaseToken(node);

  const TextIndexSettings settings;
  // "zzz" occurs in no text, so the filter must show nothing, while "sea*" has to take both "sea"
  // and "seashore".
  for (const char* search : {"red", "hous*", "ferry car", "tide* sea", "the", "seashore houses", "zzz", "sea*"}) {
    std::vector<int32_t> expected;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string upToNul = texts[i].substr(0, texts[i].find('\0'));
      // The expected slots come from matching the cut text in memory, independent of the filter's
      // block scan. They are collected in append order, so the comparison below also checks the
      // order of the visit.
      if (MatchText(settings, 0, 0, search, strlen(search), upToNul.data(), upToNul.size()))
        expected.push_back(RecordSlot(images[i].data()));
    }
    TFilter* f = AddFilter(*cursor_, nullptr, std::string("TEXTSEARCH('") + search + "' IN notes)", {});
    ActivateFilter(*cursor_, f);
    std::vector<int32_t> shown;
    cursor_->First();
    while (cursor_->Next(nullptr) == 0) shown.push_back(cursor_->CurrentSlot());
    EXPECT_EQ(shown, expected) << search;
    RemoveFilter(*cursor_, f);
  }
}

}  // namespace
}  // namespace dorv
