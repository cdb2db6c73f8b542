// With few visible records, index-order navigation goes from one visible record's key to the next
// instead of walking every index entry. Two tables get the same records and the same operations;
// one cursor navigates by the visible keys, the other walks: every answer, record, bookmark and
// record number must agree, through edits while filtered, ranges, seeks and both directions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/storage/DataSession.h"
#include "tests/engine/cursor/FilterTestUtil.h"

namespace dorv {
namespace {

using test::TFilterRow;
using test::TFilterWriter;

// Side 0 navigates by the visible keys and side 1 walks the index. Both tables have the same
// structure and receive the same operations in the same order, so that even slot numbers can be
// compared.
class VisibleKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = session_.OpenDirectory("Memory", "");
    for (int side = 0; side < 2; ++side) {
      names_[side] = "VisibleKeys" + std::to_string(side);
      test::CreateTable(dir_, names_[side], test::FilterStructure());
      cursors_[side] = std::make_unique<TDataCursor>(dir_);
      cursors_[side]->SetTableName(names_[side]);
      cursors_[side]->SetInMemory(true);
      cursors_[side]->Open();
      writers_[side] = std::make_unique<TFilterWriter>(*cursors_[side]);
    }
    // Only side 1 is switched. Side 0 keeps the cursor's defaults, so the comparison means
    // something only while those leave both features on.
    cursors_[1]->SetVisibleKeys(false);
    cursors_[1]->SetLazyEnds(false);
  }
  void TearDown() override {
    for (int side = 0; side < 2; ++side) {
      // The writer was built on the cursor and goes first; the cursor goes before its table is
      // deleted.
      writers_[side].reset();
      cursors_[side].reset();
      dir_->DeleteTable(names_[side], true);
    }
  }

  template <typename F>
  void Both(F&& f) {
    // The callback runs twice. Random values must be drawn before the call and captured, since a
    // draw inside would give the two sides different data.
    f(*cursors_[0], *writers_[0]);
    f(*cursors_[1], *writers_[1]);
  }

  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
  std::string names_[2];
  std::unique_ptr<TDataCursor> cursors_[2];
  std::unique_ptr<TFilterWriter> writers_[2];
};

TEST_F(VisibleKeysTest, NavigationAgreesWithTheIndexWalk) {
  std::mt19937 rng(5);
  std::vector<TFilterRow> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back({int32_t(rng() % 300), int32_t(rng() % 2000), "n" + std::to_string(rng() % 500), ""});
  // Deleting slots 7, 104, 201 and so on up to 3984 removes 42 of the 4000 records and leaves gaps
  // in both tables at the same places.
  Both([&](TDataCursor&, TFilterWriter& w) {
    for (const TFilterRow& r : rows) w.Append(r);
    for (int32_t slot = 7; slot <= 4000; slot += 97) w.Delete(slot);
  });
  TDataCursor& keyed = *cursors_[0];
  TDataCursor& walked = *cursors_[1];
  const size_t size = size_t(keyed.RecordSize());
  // Both images and both marks start as zeros, so bytes that neither cursor writes compare equal.
  std::vector<uint8_t> imageA(size), imageB(size), markA(64), markB(64);
  // Each bound fills both a and name, so one pair of images serves as 100 to 200 under ByA and as
  // "n2" to "n4" under ByName.
  const std::vector<uint8_t> low = writers_[0]->Image({100, 0, "n2", ""});
  const std::vector<uint8_t> high = writers_[0]->Image({200, 0, "n4", ""});
  for (const char* index : {"", "ByA", "ByName"}) {
    // None, one, a few and about 1 % of the records visible; a range of the active index; an
    // unindexed condition.
    for (const char* text : {"b = 99999", "b = 700", "a = 17", "b < 40", "a >= 120 AND a < 123", "name = 'n3*'"}) {
      // The first condition, b = 99999, stays empty through all its steps, because the rows and
      // the edits keep b below 2000.
      TFilter* filters[2];
      Both([&](TDataCursor& c, TFilterWriter&) { c.SelectIndexByName(index); });
      filters[0] = AddFilter(keyed, nullptr, text, {});
      filters[1] = AddFilter(walked, nullptr, text, {});
      ActivateFilter(keyed, filters[0]);
      ActivateFilter(walked, filters[1]);
      keyed.First();
      walked.First();
      for (int step = 0; step < 500; ++step) {
        const int op = int(rng() % 16);
        const std::string what = std::string(index) + " / " + text + " step " + std::to_string(step) + " op " +
                                 std::to_string(op);
        int a = 0, b = 0;
        switch (op) {
          case 0: keyed.First(); walked.First(); break;
          case 1: keyed.Last(); walked.Last(); break;
          case 2: case 3: case 4: a = keyed.Next(imageA.data()); b = walked.Next(imageB.data()); break;
          case 5: case 6: a = keyed.Prior(imageA.data()); b = walked.Prior(imageB.data()); break;
          case 7: a = keyed.GetRecNo(); b = walked.GetRecNo(); break;
          case 8: {
            // Half of the numbers lie between -1 and 6, the others around the end of the view:
            // with 40 visible records, between 36 and 43. Both ends are therefore also overshot.
            // The number is computed once and given to both cursors.
            const int32_t n = int32_t(rng() % 8) - 1 + (rng() % 2 ? walked.RecordCount() - 3 : 0);
            a = keyed.SetRecNo(n);
            b = walked.SetRecNo(n);
            break;
          }
          case 9: {
            // A bookmark taken on one side is gone to on both, also after the other side moved.
            keyed.GetBookmark(markA.data());
            walked.GetBookmark(markB.data());
            ASSERT_EQ(markA, markB) << what;
            // Both cursors step away first, so that going to the bookmark has a move to undo.
            keyed.Next(nullptr);
            walked.Next(nullptr);
            a = keyed.GotoBookmark(markA.data(), false);
            b = walked.GotoBookmark(markB.data(), false);
            break;
          }
          case 10:
            if (rng() % 2) {
              keyed.SetRange(low.data(), 1, high.data(), 1);
              walked.SetRange(low.data(), 1, high.data(), 1);
            } else {
              keyed.CancelRange();
              walked.CancelRange();
            }
            break;
          case 11: {
            // A seek to the key of some record, visible or not.
            const std::vector<uint8_t> probe = writers_[0]->Image(rows[rng() % rows.size()]);
            // `rows` keeps the values first inserted and does not follow the edits, so the key may
            // be gone by now. The two cursors must then still give the same answer.
            a = keyed.SeekKey(probe.data(), 1, true, imageA.data());
            b = walked.SeekKey(probe.data(), 1, true, imageB.data());
            break;
          }
          case 12: {
            // A new record that passes the filter (or not).
            const TFilterRow row = {int32_t(rng() % 300), int32_t(rng() % 50) + (rng() % 2 ? 680 : 0), "n3" + std::to_string(rng() % 9), ""};
            // With 680 added, b falls between 680 and 729 and can meet b = 700; without it,
            // between 0 and 49, mostly under 40. Names n30 to n38 pass 'n3*'.
            std::vector<uint8_t> image = writers_[0]->Image(row);
            const bool reposition = rng() % 2;
            Both([&](TDataCursor& c, TFilterWriter&) {
              // Each side inserts its own copy, so nothing written into the image by one insertion
              // can reach the other.
              std::vector<uint8_t> copy = image;
              c.InsertRecord(copy.data(), reposition);
            });
            break;
          }
          case 13: case 14: {
            // The current record changes its keys and perhaps leaves the filter, or goes.
            if (keyed.Bof() || keyed.Eof()) break;
            const bool remove = op == 14;
            const int32_t newA = int32_t(rng() % 300), newB = int32_t(rng() % 2000);
            const bool reposition = rng() % 2;
            Both([&](TDataCursor& c, TFilterWriter& w) {
              std::vector<uint8_t> image(c.CurrentRecord().begin(), c.CurrentRecord().begin() + ptrdiff_t(size));
              ASSERT_EQ(c.GetCurrentRecord(image.data(), true), 0);
              if (remove) {
                c.DeleteRecord(image.data(), reposition);
              } else {
                test::PutInt(w.Field(test::kAField), image.data(), newA);
                test::PutInt(w.Field(test::kBField), image.data(), newB);
                c.ModifyRecord(image.data(), true, reposition);
              }
            });
            break;
          }
          case 15: a = keyed.GetCurrentRecord(imageA.data(), false); b = walked.GetCurrentRecord(imageB.data(), false); break;
        }
        ASSERT_EQ(a, b) << what;
        ASSERT_EQ(keyed.Bof(), walked.Bof()) << what;
        ASSERT_EQ(keyed.Eof(), walked.Eof()) << what;
        ASSERT_EQ(keyed.RecordCount(), walked.RecordCount()) << what;
        // Only these operations fill the images: Next, Prior, SeekKey and GetCurrentRecord. After
        // others they would hold the result of an earlier step.
        if ((op >= 2 && op <= 6) || op == 11 || op == 15) {
          ASSERT_EQ(imageA, imageB) << what;
        }
        if (!keyed.Bof() && !keyed.Eof()) {
          ASSERT_EQ(keyed.CurrentSlot(), walked.CurrentSlot()) << what;
          ASSERT_EQ(keyed.GetRecNo(), walked.GetRecNo()) << what;
        }
      }
      // The whole view both ways.
      for (bool forward : {true, false}) {
        // After the random steps the view is read from end to end. First stands before the first
        // record and Last behind the last, so the loop collects the slot after each successful
        // move, and the number of slots must equal RecordCount.
        std::vector<int32_t> seen[2];
        for (int side = 0; side < 2; ++side) {
          TDataCursor& c = *cursors_[side];
          forward ? c.First() : c.Last();
          while ((forward ? c.Next(nullptr) : c.Prior(nullptr)) == 0) seen[side].push_back(c.CurrentSlot());
        }
        EXPECT_EQ(seen[0], seen[1]) << index << " / " << text << (forward ? " forward" : " backward");
        EXPECT_EQ(int32_t(seen[0].size()), keyed.RecordCount()) << index << " / " << text;
      }
      // Filters and range are removed, but the edited records stay: the next condition starts on
      // the table as the earlier ones left it, which works because both sides were edited alike.
      RemoveFilter(keyed, filters[0]);
      RemoveFilter(walked, filters[1]);
      Both([&](TDataCursor& c, TFilterWriter&) { c.CancelRange(); });
    }
  }
}

}  // namespace
}  // namespace dorv
