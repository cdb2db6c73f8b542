// Filters on a cursor: adding, switching and removing them, the prepared trees, the bitmaps from
// indexes and record by record, TEXTSEARCH through Sys Text, restarts and record changes.
#include "engine/cursor/Filter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/base/EngineError.h"
#include "engine/cursor/FieldAccess.h"
#include "engine/cursor/FilterAnalysis.h"
#include "engine/cursor/FilterIndexes.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "tests/engine/SmallStack.h"
#include "tests/engine/cursor/FilterTestUtil.h"

namespace dorv {
namespace {

using test::TFilterRow;
using test::TFilterWriter;

std::vector<int32_t> Bits(const TRecordsBitmap& b) {
  std::vector<int32_t> out;
  for (int32_t r = 1; r <= b.RecordCount(); ++r)
    if (b.GetBit(r)) out.push_back(r);
  return out;
}

class FilterTest : public ::testing::Test {
 protected:
  virtual int16_t Language() const { return 0; }
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    name_ = std::string("Filter_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::CreateTable(dir_, name_, test::FilterStructure(Language()));
    cursor_ = std::make_unique<TDataCursor>(dir_);
    cursor_->SetTableName(name_);
    cursor_->SetInMemory(true);
    cursor_->Open();
    writer_ = std::make_unique<TFilterWriter>(*cursor_);
  }
  void TearDown() override {
    writer_.reset();
    cursor_.reset();
    dir_->DeleteTable(name_, true);
  }

  // Slots 1..7.
  void Fill() {
    writer_->Append({1, 10, "Smith", "red car house"});
    writer_->Append({2, 20, "SMITH", "blue car"});
    writer_->Append({std::nullopt, 30, "Smithers", "house boat"});
    writer_->Append({1, 40, "Smi*", "houses red"});
    writer_->Append({3, 50, "Jones", "the of and"});
    writer_->Append({4, 10, "", "Red CAR"});
    writer_->Append({1, 20, "Sm", ""});
  }

  TFilter* Add(const std::string& text, TFilterOptions options = {}) {
    return AddFilter(*cursor_, nullptr, text, options);
  }

  // The slots the cursor shows with only this filter active.
  std::vector<int32_t> Shown(const std::string& text, TFilterOptions options = {}) {
    TFilter* f = Add(text, options);
    ActivateFilter(*cursor_, f);
    std::vector<int32_t> shown = Bits(cursor_->VisibleSet().Visible());
    EXPECT_EQ(cursor_->RecordCount(), int32_t(shown.size())) << text;
    RemoveFilter(*cursor_, f);
    return shown;
  }

  void CompareRoutes();

  // The slots navigation visits.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> out;
    cursor_->First();
    while (cursor_->Next(nullptr) == 0) out.push_back(cursor_->CurrentSlot());
    return out;
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string name_;
  std::unique_ptr<TDataCursor> cursor_;
  std::unique_ptr<TFilterWriter> writer_;
};

TEST_F(FilterTest, ErrorsLeaveTheListAsItWas) {
  Fill();
  const auto raised = [](const std::function<void()>& f) -> EDorvEngineError {
    try {
      f();
    } catch (const EDorvEngineError& e) {
      return e;
    }
    ADD_FAILURE() << "nothing raised";
    return EDorvEngineError(EngineErrorContext{});
  };
  EDorvEngineError e = raised([&] { Add("a = "); });
  EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
  EXPECT_NE(std::string(e.what()).find("Filter error for the table '" + name_ + "' - "), std::string::npos);
  e = raised([&] { Add("a + 1"); });
  EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
  EXPECT_NE(std::string(e.what()).find("filter expression must be a boolean expression"), std::string::npos);
  e = raised([&] { Add("nosuchcolumn = 1"); });
  EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
  // Text after a complete expression is not ignored.
  e = raised([&] { Add("a = 1 b = 2"); });
  EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
  EXPECT_EQ(e.ErrorMessage, "End of expression expected, instead found 'b' at line 1, column 7 in filter expression");
  e = raised([&] { AddFilter(*cursor_, nullptr, "", {}); });
  EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
  EXPECT_NE(std::string(e.what()).find("filter expression is invalid"), std::string::npos);
  EXPECT_EQ(cursor_->FilterCount(), 0u);

  TFilter* f = Add("a = 1");
  RemoveFilter(*cursor_, f);
  EXPECT_EQ(test::CursorErrorFrom([&] { RemoveFilter(*cursor_, f); }), DORV_NOSUCHFILTER);
  TFilter* inactive = Add("a = 1");
  EXPECT_EQ(test::CursorErrorFrom([&] { ReplaceFilterExpression(*cursor_, inactive, nullptr); }), DORV_NOSUCHFILTER);

  // Another cursor's filter is no filter of this one.
  TDataCursor other(dir_);
  other.SetTableName(name_);
  other.SetInMemory(true);
  other.Open();
  TFilter* foreign = AddFilter(other, nullptr, "a = 2", {});
  EXPECT_EQ(test::CursorErrorFrom([&] { ActivateFilter(*cursor_, foreign); }), DORV_NOSUCHFILTER);
  EXPECT_EQ(test::CursorErrorFrom([&] { DeactivateFilter(*cursor_, foreign); }), DORV_NOSUCHFILTER);
  // A closed cursor has no records to filter.
  other.Close();
  EXPECT_EQ(test::CursorErrorFrom([&] { AddFilter(other, nullptr, "a = 2", {}); }), DORV_NOCURRREC);
  EXPECT_EQ(other.FilterCount(), 0u);
}

TEST_F(FilterTest, TextsTooLongToBuildFailTheFilter) {
  // Two nested REPLACEs multiply a name of 20 a's by a million: the filter fails before the text
  // is built, whether it is built for each record or folded once from constants.
  Fill();
  writer_->Append({5, 60, std::string(20, 'a'), ""});
  const std::string a1000(1000, 'a');
  const std::string a450(450, 'a');
  const auto nested = [&](const std::string& with, const std::string& in) {
    return "REPLACE('a' WITH '" + a1000 + "' IN REPLACE('a' WITH '" + with + "' IN " + in + "))";
  };
  const std::string limit = " longer than the largest text value (16777216 characters) in filter expression";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {nested(a1000, "name") + " = 'x'", "Result of REPLACE function" + limit},
      {nested(a450, "name") + " + " + nested(a450, "name") + " = 'x'", "Result of text concatenation" + limit},
      {"name = " + nested(a1000, "'" + std::string(20, 'a') + "'"), "Result of REPLACE function" + limit},
  };
  for (const auto& c : cases) {
    try {
      Shown(c.text);
      ADD_FAILURE() << "nothing raised for " << c.message;
    } catch (const EDorvEngineError& e) {
      EXPECT_EQ(e.ErrorCode, DORV_INVALIDFILTER);
      EXPECT_EQ(e.ErrorTableName, name_);
      EXPECT_EQ(e.ErrorMessage, c.message);
    }
    cursor_->RemoveAllFilters();
  }
  // Below the limit the same nesting works, and the cursor filters as before.
  EXPECT_EQ(Shown("LENGTH(" + nested("aa", "name") + ") = 40000"), std::vector<int32_t>{8});
  EXPECT_EQ(Shown("a = 3"), std::vector<int32_t>{5});
}

TEST_F(FilterTest, SixtyFifthFilterFails) {
  for (int i = 0; i < kMaxCursorFilters; ++i) Add("a = " + std::to_string(i));
  EXPECT_EQ(test::CursorErrorFrom([&] { Add("a = 99"); }), DORV_INTERNALLIMIT);
  EXPECT_EQ(cursor_->FilterCount(), size_t(kMaxCursorFilters));
}

TEST_F(FilterTest, PreparedTrees) {
  struct TCase {
    const char* text;
    TFilterOptions options;
    uint8_t kind;
    int32_t partial;
    uint8_t caseInsensitive;
    const char* constant;
  };
  TFilterOptions noPartial;
  noPartial.noPartialCompare = true;
  TFilterOptions ci;
  ci.caseInsensitive = true;
  const TCase cases[] = {
      {"name = 'Smi*'", {}, tkStringCompare, 3, 0, "Smi"},
      {"name = 'Smi***'", {}, tkStringCompare, 3, 0, "Smi"},
      {"name = 'Smi*'", noPartial, tkStringCompare, 0, 0, "Smi*"},
      {"name = 'S*i*'", {}, tkBinary, 0, 0, "S*i*"},
      {"name = '*'", {}, tkBinary, 0, 0, "*"},
      {"name = 'smith'", ci, tkStringCompare, 0, 1, "smith"},
      {"name LIKE 'Smi%'", {}, tkStringCompare, 3, 0, "Smi"},
      {"name LIKE 'S_i%'", {}, tkPredicate, 0, 0, "S_i%"},
      {"name LIKE '%mi'", {}, tkPredicate, 0, 0, "%mi"},
      {"UPPER(name) = UPPER('smith')", {}, tkBinary, 0, 1, "SMITH"},
      {"LOWER(name) = UPPER('smith')", {}, tkBinary, 0, 0, "SMITH"},
      {"name = 'Sm' + 'ith'", {}, tkBinary, 0, 0, "Smith"},
  };
  for (const TCase& c : cases) {
    TFilter* f = Add(c.text, c.options);
    const TExpToken& root = *f->Tree();
    EXPECT_EQ(root.Kind, c.kind) << c.text << " " << DumpNodeTree(&root);
    const TExpToken* constant = root.Kind == tkPredicate ? root.Args[1] : root.Right;
    EXPECT_EQ(root.PartialLength, c.partial) << c.text;
    EXPECT_EQ(root.CaseInsensitive, c.caseInsensitive) << c.text;
    EXPECT_EQ(constant->Kind, tkConstant) << c.text;
    EXPECT_EQ(std::string(TextOf(*constant)), c.constant) << c.text;
    RemoveFilter(*cursor_, f);
  }
  // A column on the right is moved to the left, also below NOT; under AND it stays.
  TFilter* f = Add("3 < a");
  EXPECT_EQ(f->Tree()->Operator, opGreater);
  EXPECT_EQ(f->Tree()->Left->Kind, tkColumn);
  f = Add("NOT (3 >= a)");
  EXPECT_EQ(f->Tree()->Left->Operator, opLessEqual);
  EXPECT_EQ(f->Tree()->Left->Left->Kind, tkColumn);
  f = Add("3 < a AND b = 1");
  const TExpToken* under = f->Tree()->Left->Kind == tkBinary && f->Tree()->Left->Operator == opLess
                               ? f->Tree()->Left
                               : f->Tree()->Right;
  EXPECT_EQ(under->Operator, opLess);
  EXPECT_EQ(under->Right->Kind, tkColumn);
}

TEST_F(FilterTest, LevelsAndConjunctionOrder) {
  Fill();
  TFilter* f = Add("b = 20 AND a = 1");
  EXPECT_EQ(f->Level(), kLevelPartial);
  EXPECT_EQ(f->Tree()->Left->Left->ColumnName, "a");  // the indexed condition first
  EXPECT_EQ(f->Tree()->Left->EstimatedKeys, 3);
  EXPECT_EQ(Add("a = 1 OR b = 20")->Level(), kLevelRecords);
  EXPECT_EQ(Add("a = 1 OR name = 'Jones'")->Level(), kLevelIndex);
  EXPECT_EQ(Add("TEXTSEARCH('red' IN words)")->Level(), kLevelIndex);
  EXPECT_EQ(Add("TEXTSEARCH('red' IN words) = FALSE")->Level(), kLevelRecords);
  EXPECT_EQ(Add("name LIKE 'S_i%'")->Level(), kLevelRecords);
  EXPECT_EQ(Add("UPPER(name) = UPPER('x')")->Level(), kLevelIndex);
  EXPECT_EQ(Add("UPPER(name) > 'x'")->Level(), kLevelRecords);
  // The cheapest of a chain of three goes first: a = 3 has one key, a = 1 three.
  f = Add("b = 1 AND a = 1 AND a = 3");
  const TExpToken* first = f->Tree();
  while (first->Kind == tkBinary && first->Operator == opAnd) first = first->Left;
  EXPECT_EQ(first->EstimatedKeys, 1) << DumpNodeTree(f->Tree());
}

TEST_F(FilterTest, KeyCountsOfFewAndManyKeysAreExact) {
  // Ranges of a few keys are counted by walking them, larger ones by the counting descents: the
  // estimate is the exact count on both sides of the change-over, for every operator, at the end
  // of the index and with deleted records.
  std::vector<int> rows(82, 0);  // rows[v]: records with a = v
  for (int v = 0; v <= 80; ++v)
    for (int k = 0; k < v; ++k) {
      writer_->Append({v, 0, "", ""});
      ++rows[size_t(v)];
    }
  for (int32_t slot = 1; slot < 3000; slot += 97) {
    TRecord* record = nullptr;
    TDataFile& data = cursor_->Table()->DataFile();
    ASSERT_TRUE(data.GetRecord(nullptr, slot, data_file::kForward, false, false, record));
    int32_t a = 0;
    std::memcpy(&a, record->Image() + writer_->Field(test::kAField).Offset() + 1, 4);
    data.UnpinRecord(record);
    writer_->Delete(slot);
    --rows[size_t(a)];
  }
  const auto count = [&](const std::string& op, int v) {
    int n = 0;
    for (int a = 0; a <= 80; ++a)
      if ((op == "=" && a == v) || (op == "<" && a < v) || (op == "<=" && a <= v) || (op == ">" && a > v) ||
          (op == ">=" && a >= v))
        n += rows[size_t(a)];
    return n;
  };
  for (const char* op : {"=", "<", "<=", ">", ">="}) {
    for (int v : {-1, 0, 1, 2, 30, 31, 32, 33, 34, 79, 80, 81}) {
      const std::string text = std::string("a ") + op + " " + std::to_string(v);
      TFilter* f = Add(text);
      EXPECT_EQ(f->Tree()->EstimatedKeys, count(op, v)) << text;
      RemoveFilter(*cursor_, f);
    }
  }
}

// With the limit option a condition that most records meet is left to record-by-record evaluation,
// unless the other side of its AND comes from an index.
TEST_F(FilterTest, LimitDefersBroadConditions) {
  Fill();
  TFilterOptions limit;
  limit.limit = true;
  TFilter* broad = Add("id >= 1", limit);
  EXPECT_EQ(broad->Level(), kLevelRecords);
  EXPECT_EQ(broad->Tree()->Deferred, 1);
  TFilter* both = Add("id >= 1 AND a = 1", limit);
  EXPECT_EQ(both->Level(), kLevelIndex);
  EXPECT_EQ(both->Tree()->Right->Deferred, 0);
  EXPECT_EQ(Add("id >= 1", {})->Level(), kLevelIndex);  // tables filter without the limit
  ActivateFilter(*cursor_, both);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4, 7}));
}

TEST_F(FilterTest, ComparisonsFromIndexesAndRecords) {
  Fill();
  TFilterOptions noPartial;
  noPartial.noPartialCompare = true;
  TFilterOptions ci;
  ci.caseInsensitive = true;
  const struct {
    const char* text;
    TFilterOptions options;
    std::vector<int32_t> slots;
  } cases[] = {
      {"a = 1", {}, {1, 4, 7}},
      {"a <> 1", {}, {2, 3, 5, 6}},
      {"NOT (a = 1)", {}, {2, 3, 5, 6}},
      {"a > 1", {}, {2, 5, 6}},
      {"1 < a", {}, {2, 5, 6}},
      {"a >= 2 AND a < 4", {}, {2, 5}},
      {"a IN (1, 3)", {}, {1, 4, 5, 7}},
      {"a BETWEEN 2 AND 3", {}, {2, 5}},
      {"a NOT BETWEEN 2 AND 3", {}, {1, 3, 4, 6, 7}},
      {"name = 'Smi*'", {}, {1, 3, 4}},
      {"name = 'Smi*'", noPartial, {4}},
      {"name = 'smith'", ci, {1, 2}},
      {"name LIKE 'Smi%'", {}, {1, 3, 4}},
      {"name LIKE 'S_i%'", {}, {1, 3, 4}},
      {"name NOT LIKE 'Smi%'", {}, {2, 5, 6, 7}},
      {"UPPER(name) = UPPER('smith')", {}, {1, 2}},
      {"UPPER(name) IN (UPPER('smith'), UPPER('jones'))", {}, {1, 2, 5}},
      {"UPPER(name) BETWEEN UPPER('smi') AND UPPER('smithz')", {}, {1, 2, 3, 4}},
      {"name IN ('Jones', 'Sm')", {}, {5, 7}},
      {"name = NULL", {}, {6}},
      {"name <> NULL", {}, {1, 2, 3, 4, 5, 7}},
      {"a = 1 OR b = 20", {}, {1, 2, 4, 7}},
      {"a = 1 AND b = 20", {}, {7}},
      {"b = 10", {}, {1, 6}},
      {"1 = 1", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"1 = 2", {}, {}},
      // A constant the column's type cannot hold is compared as written, not rounded.
      {"a = 2.5", {}, {}},
      {"a <= 2.5", {}, {1, 2, 4, 7}},
      {"a > 2.5", {}, {5, 6}},
      {"a = 2.0", {}, {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.text, c.options), c.slots) << c.text;
}

TEST_F(FilterTest, TextSearchThroughSysText) {
  Fill();
  const struct {
    const char* search;
    std::vector<int32_t> slots;
  } cases[] = {
      {"", {}},          {"the of and", {}},     {"house the", {1, 3}}, {"house", {1, 3}},
      {"HOUSE", {1, 3}}, {"hous*", {1, 3, 4}},   {"red car", {1, 6}},   {"boat house", {3}},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("TEXTSEARCH('") + c.search + "' IN words)";
    EXPECT_EQ(Shown(text), c.slots) << text;
    // Record by record gives the same, except that a search without words matches every record
    // there and none through the index.
    TFilter* f = Add(text);
    std::unique_ptr<TRecordsBitmap> all = AcquireBitmap();
    cursor_->SelectIndexByNumber(kNoIndex);
    cursor_->ComputeRangeAndLive();
    all->Assign(cursor_->VisibleSet().Live());
    EvaluateRecords(*f, *all, f->Tree(), opAnd);
    if (c.slots.empty())
      EXPECT_EQ(Bits(*all), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7})) << text;
    else
      EXPECT_EQ(Bits(*all), c.slots) << text;
    ReleaseBitmap(std::move(all));
    RemoveFilter(*cursor_, f);
    cursor_->SelectIndexByNumber(kPrimaryIndex);
  }
  EXPECT_EQ(Shown("TEXTSEARCH('house' IN words) = FALSE"), (std::vector<int32_t>{2, 4, 5, 6, 7}));
}

TEST_F(FilterTest, ActivationDeactivationAndNavigation) {
  Fill();
  TFilter* byA = Add("a = 1");
  TFilter* byB = Add("b = 20");
  EXPECT_FALSE(byA->Active());
  EXPECT_EQ(cursor_->RecordCount(), 7);
  ActivateFilter(*cursor_, byA);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4, 7}));
  ActivateFilter(*cursor_, nullptr);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{7}));
  DeactivateFilter(*cursor_, byA);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{2, 7}));
  // A new tree for an active filter.
  TFilter* source = Add("b = 10");
  TExpToken* tree = CloneNodeTree(source->Tree());
  ReplaceFilterExpression(*cursor_, byB, tree);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 6}));
  DeactivateFilter(*cursor_, nullptr);
  EXPECT_EQ(cursor_->RecordCount(), 7);
  RemoveFilter(*cursor_, nullptr);
  EXPECT_EQ(cursor_->FilterCount(), 0u);
}

// A filter keeps its view of the indexes between operations only while every descriptor byte the
// key orders come from is unchanged.
TEST_F(FilterTest, IndexViewIsKeptOnlyWhileTheKeyOrdersAreUnchanged) {
  Fill();
  TIndexFile& file = cursor_->Table()->IndexFile();
  const TFilterIndexes view(*cursor_);
  EXPECT_TRUE(view.Describes(*cursor_));
  struct TCase {
    int index;
    int offset;
    bool changes;
  };
  const TCase cases[] = {
      {kPrimaryIndex, index_desc::kCaseInsensitive, true}, {1, index_desc::kDescending, true},
      {3, index_desc::kKeyFields, true},                   {kTextIndex, index_desc::kKeyFieldCount, true},
      {2, index_desc::kName + 1, true},                    {1, index_desc::kRootPage, false},
  };
  for (const TCase& c : cases) {
    uint8_t& byte = file.Descriptor(c.index)[c.offset];
    const uint8_t kept = byte;
    byte ^= 1;
    EXPECT_EQ(view.Describes(*cursor_), !c.changes) << c.index << " @" << c.offset;
    byte = kept;
    EXPECT_TRUE(view.Describes(*cursor_));
  }
}

TEST_F(FilterTest, BitmapsFollowRecordChanges) {
  Fill();
  ActivateFilter(*cursor_, Add("a = 1"));
  EXPECT_EQ(cursor_->RecordCount(), 3);
  const int32_t added = writer_->Append({1, 99, "New", ""});
  writer_->Append({2, 99, "Other", ""});
  EXPECT_EQ(cursor_->RecordCount(), 4);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4, 7, added}));
  writer_->Delete(4);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 7, added}));
  // A slot reused by a record that does not match stays hidden.
  const int32_t reused = writer_->Append({5, 0, "", ""});
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 7, added}));
  EXPECT_GT(reused, 0);
}

// The same through the cursor's own record updates, words in Sys Text included.
TEST_F(FilterTest, BitmapsFollowRecordUpdates) {
  Fill();
  ActivateFilter(*cursor_, Add("a = 1 AND TEXTSEARCH('red' IN words)"));
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4}));
  std::vector<uint8_t> image(size_t(cursor_->RecordSize()));
  const auto set = [&](int32_t a, const char* words) {
    cursor_->SetFieldByNumber(test::kAField, image.data(), &a);
    cursor_->SetFieldByNumber(test::kWordsField, image.data(), words);
  };
  cursor_->InitRecord(image.data());
  set(1, "a red kite");
  cursor_->InsertRecord(image.data(), false);
  const int32_t slot = RecordSlot(image.data());
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4, slot}));
  // Changing the record so that it no longer matches takes it out.
  ASSERT_TRUE(cursor_->SetRecNo(3));
  ASSERT_EQ(cursor_->CurrentSlot(), slot);
  ASSERT_EQ(cursor_->GetCurrentRecord(image.data(), true), 0);
  set(1, "a blue kite");
  cursor_->ModifyRecord(image.data(), true, false);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 4}));
  // Deleting a shown record takes it out as well.
  ASSERT_TRUE(cursor_->SetRecNo(1));
  ASSERT_EQ(cursor_->GetCurrentRecord(image.data(), false), 0);
  cursor_->DeleteRecord(image.data(), false);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{4}));
}

TEST_F(FilterTest, CallbackFiltersComeAfterExpressionFilters) {
  Fill();
  std::vector<int32_t> asked;
  TFilterOptions after;
  after.afterOthers = true;
  TFilter* callback = AddFilter(
      *cursor_, nullptr, "", after,
      [&](void*, TDataCursor&, const uint8_t* record, int32_t r) {
        asked.push_back(r);
        int32_t b;
        std::memcpy(&b, record + writer_->Field(test::kBField).Offset() + 1, 4);
        return b >= 20;
      });
  TFilter* expression = Add("a = 1");
  ASSERT_EQ(cursor_->Filters().front().get(), expression);
  ActivateFilter(*cursor_, nullptr);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(asked, (std::vector<int32_t>{1, 4, 7}));  // only what the expression filter passes
  EXPECT_TRUE(callback->IsCallback());
  // The clone shows the same records.
  std::unique_ptr<TDataCursor> clone = cursor_->Clone();
  EXPECT_EQ(clone->RecordCount(), 2);
}

TEST_F(FilterTest, RestartsAfterAnAbortedRead) {
  Fill();
  int calls = 0;
  bool failed = false;
  TFilter* f = AddFilter(*cursor_, nullptr, "", {}, [&](void*, TDataCursor&, const uint8_t*, int32_t r) {
    ++calls;
    if (!failed && r == 3) {
      failed = true;
      throw TPageChanged{};
    }
    return r % 2 == 1;
  });
  ActivateFilter(*cursor_, f);
  EXPECT_TRUE(failed);
  EXPECT_GE(calls, 3 + 7);  // the first pass broke off at slot 3, then all seven again
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 3, 5, 7}));
}

TEST_F(FilterTest, EmptyTableEvaluatesNothing) {
  int calls = 0;
  TFilter* f = AddFilter(*cursor_, nullptr, "", {}, [&](void*, TDataCursor&, const uint8_t*, int32_t) {
    ++calls;
    return true;
  });
  ActivateFilter(*cursor_, f);
  ActivateFilter(*cursor_, Add("a = 1 OR b = 2"));
  EXPECT_EQ(cursor_->RecordCount(), 0);
  EXPECT_EQ(calls, 0);
}

// The index route and the record-by-record route agree on random data and random filters.
void FilterTest::CompareRoutes() {
  std::mt19937 rng(20261222);
  const char* names[] = {"", "Ann", "ann", "Bob", "BOB", "Bobby", "Carl", "Bo"};
  const char* words[] = {"red", "car", "house", "boat", "the", "houses"};
  std::vector<int32_t> slots;
  for (int i = 0; i < 300; ++i) {
    TFilterRow row;
    if (rng() % 8) row.a = int32_t(rng() % 10);
    row.b = int32_t(rng() % 10);
    row.name = names[rng() % 8];
    for (int w = int(rng() % 4); w > 0; --w) row.words += std::string(words[rng() % 6]) + " ";
    slots.push_back(writer_->Append(row));
  }
  for (int i = 0; i < 40; ++i) {
    const size_t victim = rng() % slots.size();
    writer_->Delete(slots[victim]);
    slots.erase(slots.begin() + std::ptrdiff_t(victim));
  }
  const auto k = [&] { return std::to_string(rng() % 11); };
  const auto atom = [&]() -> std::string {
    switch (rng() % 22) {
      case 16: return "a > " + k();
      case 17: return "a <= " + k();
      case 18: return "name >= 'Bob'";
      case 19: return "name < 'Bob'";
      case 20: return "name <> 'Bob'";
      case 21: return "name = NULL";
      case 0: return "a = " + k();
      case 1: return "a <> " + k();
      case 2: return "a < " + k();
      case 3: return "a >= " + k();
      case 4: return "a IN (" + k() + ", " + k() + ")";
      case 5: return "a BETWEEN " + k() + " AND " + k();
      case 6: return "b = " + k();
      case 7: return "name = 'Bo*'";
      case 8: return "name = 'Bob'";
      case 9: return "name LIKE 'B%'";
      case 10: return "UPPER(name) = UPPER('bob')";
      case 11: return "TEXTSEARCH('red' IN words)";
      case 12: return "TEXTSEARCH('hous* car' IN words)";
      case 13: return "name > 'B'";
      case 14: return "a NOT IN (" + k() + ", " + k() + ")";
      default: return "name <= 'Bob'";
    }
  };
  std::function<std::string(int)> expr = [&](int depth) -> std::string {
    if (depth == 0 || rng() % 3 == 0) return atom();
    switch (rng() % 3) {
      case 0: return "(" + expr(depth - 1) + ") AND (" + expr(depth - 1) + ")";
      case 1: return "(" + expr(depth - 1) + ") OR (" + expr(depth - 1) + ")";
      default: return "NOT (" + expr(depth - 1) + ")";
    }
  };
  int indexed = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = expr(3);
    TFilterOptions options;
    options.estimate = i % 2 == 0;
    options.allowComplement = i % 3 != 0;
    TFilter* f = Add(text, options);
    ActivateFilter(*cursor_, f);
    const std::vector<int32_t> shown = Bits(cursor_->VisibleSet().Visible());
    std::unique_ptr<TRecordsBitmap> expected = AcquireBitmap();
    expected->Assign(cursor_->VisibleSet().Live());
    EvaluateRecords(*f, *expected, f->Tree(), opAnd);
    ASSERT_EQ(shown, Bits(*expected)) << text << "\n" << DumpNodeTree(f->Tree());
    if (f->Level() != kLevelRecords) ++indexed;
    ReleaseBitmap(std::move(expected));
    RemoveFilter(*cursor_, f);
  }
  EXPECT_GT(indexed, 150);  // most filters take the index route, wholly or in part
}

TEST_F(FilterTest, IndexRouteMatchesRecordByRecord) { CompareRoutes(); }

TEST_F(FilterTest, LongChainsAreCheckedPreparedAndEvaluatedWithoutDeepRecursion) {
  // Chains of tens of thousands of terms lean left; every walk over them (type checking,
  // preparing, folding constants, analysis, ordering, bitmaps, evaluation, copying, freeing)
  // must get through without overflowing the stack, by the index route and record by record.
  Fill();
  const auto repeat = [](const std::string& term, int n, const std::string& join) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? join : "") + term;
    return out;
  };
  struct TCase {
    std::string text;
    std::vector<int32_t> slots;
  } cases[] = {
      {"id" + repeat("1", 30000, "+").insert(0, "+") + " > 0", {1, 2, 3, 4, 5, 6, 7}},
      {"a = " + repeat("0", 30000, " + ") + " + 3", {5}},                      // folded to one constant
      {repeat("a = 9", 12000, " OR ") + " OR a = 3", {5}},                      // index route
      {repeat("b = 9", 12000, " OR ") + " OR b = 50", {5}},                     // record by record
      {repeat("b > 0", 12000, " AND ") + " AND a = 3", {5}},                    // indexed side moves first
      {"NOT (" + repeat("b < 0", 12000, " OR ") + ") AND a = 4", {6}},
      {"LENGTH(" + repeat("name", 20000, " + ") + ") = 100000", {1, 2, 5}},  // grown in place
  };
  // A small stack (a server thread's, say) shows a walk that recurses once per term in any build.
  test::RunOnSmallStack([&] {
    for (const TCase& c : cases) {
      EXPECT_EQ(Shown(c.text), c.slots) << c.text.substr(0, 40);
      TFilter* f = Add(c.text);
      FreeNodeTree(CloneNodeTree(f->Tree()));
      RemoveFilter(*cursor_, f);
    }
  });
}

TEST_F(FilterTest, AndedComparisonsOfOneColumnMatchRecordByRecord) {
  // Both sides of the AND are served by one scan of their shared key range; every pair of
  // operators and bounds (empty, single-key and open ranges, NULL values of a) selects what
  // evaluating each record selects.
  std::mt19937 rng(9);
  for (int i = 0; i < 200; ++i) {
    TFilterRow row;
    if (rng() % 6) row.a = int32_t(rng() % 8);
    writer_->Append(row);
  }
  writer_->Delete(5);
  const char* ops[] = {"=", "<", "<=", ">", ">="};
  for (const char* op1 : ops)
    for (const char* op2 : ops)
      for (int x : {-1, 2, 5})
        for (int y : {2, 4, 9}) {
          const std::string text = std::string("a ") + op1 + " " + std::to_string(x) + " AND a " + op2 + " " +
                                   std::to_string(y);
          TFilter* f = Add(text);
          ActivateFilter(*cursor_, f);
          std::unique_ptr<TRecordsBitmap> expected = AcquireBitmap();
          expected->Assign(cursor_->VisibleSet().Live());
          EvaluateRecords(*f, *expected, f->Tree(), opAnd);
          EXPECT_EQ(Bits(cursor_->VisibleSet().Visible()), Bits(*expected)) << text;
          ReleaseBitmap(std::move(expected));
          RemoveFilter(*cursor_, f);
        }
}

TEST_F(FilterTest, TypedComparisonsAgreeWithTheEvaluator) {
  // `column op constant` on an integer column is compared straight from the record image; it
  // must answer what the evaluator answers for every record, NULL values and the
  // auto-increment field included.
  std::mt19937 rng(21);
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < 120; ++i) {
    TFilterRow row;
    if (rng() % 5) row.a = int32_t(rng() % 9) - 4;
    row.b = int32_t(rng() % 2000) - 1000;
    writer_->Append(row);
  }
  writer_->Delete(7);
  for (const char* column : {"a", "b", "id"})
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
      for (const char* k : {"-3", "0", "2", "60", "-2147483649", "4294967296"}) {
        const std::string text = std::string(column) + " " + op + " " + k;
        TFilter* f = Add(text);
        ActivateFilter(*cursor_, f);
        std::unique_ptr<TRecordsBitmap> typed = AcquireBitmap();
        typed->Assign(cursor_->VisibleSet().Live());
        EvaluateRecords(*f, *typed, f->Tree(), opAnd);
        std::vector<int32_t> expected;
        TDataFile& data = cursor_->Table()->DataFile();
        for (int32_t r = 1; r <= data.RecordSlotCount(); ++r) {
          TRecord* record = nullptr;
          ASSERT_TRUE(data.GetRecord(nullptr, r, data_file::kForward, false, false, record));
          if (record->Status() == record_image::kLive && f->NodeTrue(*f->Tree(), record->Image()))
            expected.push_back(r);
          data.UnpinRecord(record);
        }
        EXPECT_EQ(Bits(*typed), expected) << text;
        ReleaseBitmap(std::move(typed));
        RemoveFilter(*cursor_, f);
      }
}

TEST_F(FilterTest, StoredImagesAgreeWithReadingEachRecord) {
  // Record-by-record evaluation reads the stored images block by block without record-cache
  // entries. It must select what reading each record selects: unflushed changes held in the
  // record cache, deleted slots, dense and sparse candidates, and the whole table below OR.
  std::mt19937 rng(5);
  const char* names[] = {"Ann", "Bob", "Carl", ""};
  for (int i = 0; i < 900; ++i) {
    TFilterRow row;
    if (rng() % 5) row.a = int32_t(rng() % 9);
    row.b = int32_t(rng() % 100);
    row.name = names[rng() % 4];
    writer_->Append(row);
  }
  for (int32_t r = 2; r <= 900; r += 23) writer_->Delete(r);
  TDataFile& data = cursor_->Table()->DataFile();
  const TFieldDesc& b = writer_->Field(test::kBField);
  for (int32_t r = 3; r <= 900; r += 17) {
    TRecord* record = nullptr;
    ASSERT_TRUE(data.GetRecord(nullptr, r, data_file::kForward, false, false, record));
    if (record->Status() == record_image::kLive) {
      const int32_t changed = 1000 + r;
      record->Image()[b.Offset()] = 1;
      std::memcpy(record->Image() + b.Offset() + 1, &changed, 4);
      record->SetDirty(true);  // in the cache only
    }
    data.UnpinRecord(record);
  }
  for (const char* text : {"b >= 1000", "b < 40 OR name = 'Bob'", "UPPER(name) = 'ANN' AND b <> 7"}) {
    TFilter* f = Add(text);
    ActivateFilter(*cursor_, f);
    // Reading each record as navigation does.
    std::vector<bool> passes(size_t(data.RecordSlotCount()) + 1, false);
    std::vector<bool> live(passes.size(), false);
    for (int32_t r = 1; r <= data.RecordSlotCount(); ++r) {
      TRecord* record = nullptr;
      ASSERT_TRUE(data.GetRecord(nullptr, r, data_file::kForward, false, false, record));
      live[size_t(r)] = record->Status() == record_image::kLive;
      passes[size_t(r)] = live[size_t(r)] && f->NodeTrue(*f->Tree(), record->Image());
      data.UnpinRecord(record);
    }
    std::unique_ptr<TRecordsBitmap> dense = AcquireBitmap(), sparse = AcquireBitmap(), all = AcquireBitmap();
    dense->SetSize(data.RecordSlotCount());
    dense->SetAll();
    sparse->SetSize(data.RecordSlotCount());
    for (int32_t r = 1; r <= data.RecordSlotCount(); r += 300) sparse->SetBit(r);
    all->SetSize(data.RecordSlotCount());
    const size_t cached = data.Cache().Count();
    EvaluateRecords(*f, *dense, f->Tree(), opAnd);
    EvaluateRecords(*f, *all, f->Tree(), opOr);
    EXPECT_EQ(data.Cache().Count(), cached) << text;  // read in place
    EvaluateRecords(*f, *sparse, f->Tree(), opAnd);
    std::vector<int32_t> expectDense, expectSparse, expectAll;
    for (int32_t r = 1; r <= data.RecordSlotCount(); ++r) {
      if (passes[size_t(r)]) expectDense.push_back(r);
      if (passes[size_t(r)] && (r - 1) % 300 == 0) expectSparse.push_back(r);
      if (passes[size_t(r)] || !live[size_t(r)]) expectAll.push_back(r);
    }
    EXPECT_FALSE(expectDense.empty()) << text;
    EXPECT_EQ(Bits(*dense), expectDense) << text;
    EXPECT_EQ(Bits(*sparse), expectSparse) << text;
    EXPECT_EQ(Bits(*all), expectAll) << text;
    EXPECT_EQ(Bits(cursor_->VisibleSet().Visible()), expectDense) << text;
    for (auto* bitmap : {&dense, &sparse, &all}) ReleaseBitmap(std::move(*bitmap));
    RemoveFilter(*cursor_, f);
  }
}

TEST_F(FilterTest, FewVisibleRecordsAreVisitedInIndexOrder) {
  // With a few visible records in a large table, navigation finds the first (and last) among
  // their keys instead of walking the index; the order must be the index walk's: by a, then by
  // record identity, in ByA; by identity in the primary index; both ways, after deletions.
  std::mt19937 rng(3);
  std::vector<std::pair<int32_t, int32_t>> rows;  // slot, a
  for (int i = 0; i < 6000; ++i) {
    const int32_t a = int32_t(rng() % 50);
    rows.push_back({writer_->Append({a, int32_t(rng() % 2000), "", ""}), a});
  }
  for (int i = 0; i < 30; ++i) writer_->Delete(rows[size_t(i * 97)].first);
  std::set<int32_t> deleted;
  for (int i = 0; i < 30; ++i) deleted.insert(rows[size_t(i * 97)].first);
  for (const char* index : {"", "ByA"}) {
    if (*index) cursor_->SelectIndexByName(index);
    for (int b : {7, 500, 1999, 2500}) {
      const std::string text = "b = " + std::to_string(b);
      TFilter* f = Add(text);
      ActivateFilter(*cursor_, f);
      std::vector<int32_t> visible = Bits(cursor_->VisibleSet().Visible());
      std::vector<std::pair<int32_t, int32_t>> expected;  // (a or 0, identity = slot here)
      for (int32_t slot : visible) {
        ASSERT_FALSE(deleted.count(slot));
        expected.push_back({*index ? rows[size_t(slot - 1)].second : 0, slot});
      }
      std::sort(expected.begin(), expected.end());
      std::vector<int32_t> order;
      for (const auto& e : expected) order.push_back(e.second);
      EXPECT_EQ(Walk(), order) << index << " " << text;
      std::vector<int32_t> backward;
      cursor_->Last();
      while (cursor_->Prior(nullptr) == 0) backward.push_back(cursor_->CurrentSlot());
      std::reverse(order.begin(), order.end());
      EXPECT_EQ(backward, order) << index << " " << text;
      RemoveFilter(*cursor_, f);
    }
  }
}

TEST_F(FilterTest, CracksFoundLaterAgreeWithCracksPositionedAtOnce) {
  // A cursor at either end in index order leaves the end record to be found by the step that
  // needs it; every answer must be the one of a cursor that positions at once, through random
  // navigation after activations, ranges, re-seeks and clones, with none, one, few and most
  // records visible.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) writer_->Append({int32_t(rng() % 40), int32_t(rng() % 1500), "", ""});
  for (int32_t slot = 5; slot <= 3000; slot += 211) writer_->Delete(slot);
  std::unique_ptr<TDataCursor> plain = cursor_->Clone();
  plain->SetLazyEnds(false);
  std::vector<uint8_t> low = writer_->Image({12, 0, "", ""}), high = writer_->Image({20, 0, "", ""});
  const size_t size = size_t(cursor_->RecordSize());
  std::vector<uint8_t> imageA(size), imageB(size), markA(64), markB(64);
  for (const char* index : {"", "ByA"}) {
    for (TDataCursor* c : {cursor_.get(), plain.get()}) c->SelectIndexByName(index);
    for (const char* text : {"b = 99999", "b = 700", "a = 3 AND b < 200", "b < 1400"}) {
      TFilter* lazy = Add(text);
      TFilter* eager = AddFilter(*plain, nullptr, text, {});
      ActivateFilter(*cursor_, lazy);
      ActivateFilter(*plain, eager);
      std::unique_ptr<TDataCursor> lazyClone;
      cursor_->First();
      plain->First();
      for (int step = 0; step < 400; ++step) {
        const int op = int(rng() % 12);
        std::string what = std::string(index) + " " + text + " step " + std::to_string(step) + " op " + std::to_string(op);
        int a = 0, b = 0;
        TDataCursor* lc = lazyClone ? lazyClone.get() : cursor_.get();
        switch (op) {
          case 0: lc->First(); plain->First(); break;
          case 1: lc->Last(); plain->Last(); break;
          case 2: case 3: case 4: a = lc->Next(imageA.data()); b = plain->Next(imageB.data()); break;
          case 5: case 6: a = lc->Prior(imageA.data()); b = plain->Prior(imageB.data()); break;
          case 7: a = lc->GetCurrentRecord(imageA.data(), false); b = plain->GetCurrentRecord(imageB.data(), false); break;
          case 8: a = lc->GetRecNo(); b = plain->GetRecNo(); break;
          case 9: {
            const int32_t n = int32_t(rng() % 6) - 1 + (rng() % 2 ? plain->RecordCount() : 0);
            a = lc->SetRecNo(n);
            b = plain->SetRecNo(n);
            break;
          }
          case 10:
            if (rng() % 2) {
              lc->SetRange(low.data(), 1, high.data(), 1);
              plain->SetRange(low.data(), 1, high.data(), 1);
            } else {
              lc->CancelRange();
              plain->CancelRange();
            }
            break;
          case 11:
            // A clone of the cursor where it stands takes over the lazy side, or both refresh.
            if (rng() % 2) {
              lazyClone = lc->Clone();
              lc = lazyClone.get();
            } else {
              lc->Refresh();
              plain->Refresh();
            }
            break;
        }
        ASSERT_EQ(a, b) << what;
        ASSERT_EQ(lc->Bof(), plain->Bof()) << what;
        ASSERT_EQ(lc->Eof(), plain->Eof()) << what;
        ASSERT_EQ(lc->RecordCount(), plain->RecordCount()) << what;
        if (op >= 2 && op <= 7) {
          ASSERT_EQ(imageA, imageB) << what;
        }
        if (!lc->Bof() && !lc->Eof()) {
          ASSERT_EQ(lc->CurrentSlot(), plain->CurrentSlot()) << what;
        }
        lc->GetBookmark(markA.data());
        plain->GetBookmark(markB.data());
        ASSERT_EQ(markA, markB) << what;
      }
      lazyClone.reset();
      cursor_->CancelRange();
      plain->CancelRange();
      RemoveFilter(*cursor_, lazy);
      RemoveFilter(*plain, eager);
    }
  }
}

// The same on a table with a language: keys compare by its collation, case-insensitive keys hold
// its capitals.
class FilterLanguageTest : public FilterTest {
 protected:
  int16_t Language() const override { return 1031; }
};

TEST_F(FilterLanguageTest, IndexRouteMatchesRecordByRecord) { CompareRoutes(); }

}  // namespace
}  // namespace dorv
