#pragma once
// TFilter is one filter of a cursor: an expression filter (a prepared expression tree) or a
// record callback filter, with the bitmap of the table's record slots that pass it. The bitmap
// is computed when the filter is activated or the table or the cursor's range changes, from the
// indexes wherever the analysis allows and record by record otherwise, and follows single record
// changes one bit at a time. The cursor ANDs the bitmaps of its active filters into its visible
// set.
//
// The cursor owns its filters (TDataCursor::Filters); the functions below add, remove, switch
// and replace them and keep the visible set current. A filter is used on its cursor's thread
// only; its bitmap and its nodes come from the process-wide pools.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/base/RecordsBitmap.h"
#include "engine/cursor/CursorRecordSource.h"
#include "engine/cursor/VisibleSet.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/ExpToken.h"

namespace dorv {

class TDataCursor;
class TFilterIndexes;

// The table component's record-filter event: FALSE hides the record.
using TRecordCallback =
    std::function<bool(void* dataSet, TDataCursor& cursor, const uint8_t* record, int32_t recordNumber)>;

struct TFilterOptions {
  bool noPartialCompare = false;  // `*` is an ordinary character in string comparisons
  bool caseInsensitive = false;   // string comparisons with `=` and `<>` ignore case
  bool allowComplement = true;    // range scans may walk the keys outside the range
  bool estimate = true;           // the analysis counts the keys of index-based conditions
  bool afterOthers = false;       // appended last; narrows its work to what earlier filters pass
  bool ownsTree = true;           // the filter frees its tree
  // Set only by the SQL engine's cursor settings: over-broad index conditions are deferred.
  bool limit = false;
};

class TFilter : public TCursorFilter {
 public:
  TFilter(TDataCursor& cursor, const TFilterOptions& options);
  ~TFilter() override;
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  // TCursorFilter.
  bool Active() const override { return active_ != 0; }
  const TRecordsBitmap& Bitmap() const override { return *bitmap_; }
  void Recompute(TDataCursor& cursor) override;
  void RecordAdded(TDataCursor& cursor, int32_t r, const uint8_t* record) override;
  void RecordRemoved(int32_t r) override;
  std::unique_ptr<TCursorFilter> CloneFor(TDataCursor& cursor) const override;

  TDataCursor& Cursor() const { return *cursor_; }
  const TExpToken* Tree() const { return tree_; }
  bool IsCallback() const { return isCallback_ != 0; }
  uint8_t Level() const { return level_; }
  const TFilterOptions& Options() const { return options_; }

  // Whether one record (its image and slot) passes the whole filter.
  bool Accepts(const uint8_t* record, int32_t r);
  // Whether a record passes one node of the tree (a FALSE or NULL value does not).
  bool NodeTrue(const TExpToken& node, const uint8_t* record);
  TCursorRecordSource& Source() { return *source_; }

 private:
  friend TFilter* AddFilter(TDataCursor&, void*, const std::string&, const TFilterOptions&, TRecordCallback,
                            TExpToken*);
  friend void ActivateFilter(TDataCursor&, TFilter*);
  friend void DeactivateFilter(TDataCursor&, TFilter*);
  friend void ReplaceFilterExpression(TDataCursor&, TFilter*, TExpToken*);

  // Takes the tree, analyses it and orders its conjunctions.
  void SetTree(TExpToken* tree, bool estimate, bool limit);
  void ReleaseTree();

  TDataCursor* cursor_;                    // the owning cursor
  uint8_t ownsTree_ = 1;
  TExpToken* tree_ = nullptr;              // owned when ownsTree_
  void* dataSet_ = nullptr;                // passed to the callback, not owned
  TRecordCallback callback_;
  std::unique_ptr<TRecordsBitmap> bitmap_;  // from the bitmap pool
  uint8_t active_ = 0;
  uint8_t isCallback_ = 0;
  uint8_t level_ = 0;
  uint8_t afterOthers_ = 0;
  TFilterOptions options_;  // the analysis and the range scans read estimate and allowComplement
  std::unique_ptr<TCursorRecordSource> source_;
  std::unique_ptr<TExpressionEvaluator> evaluator_;
};

// Adds an inactive filter from the filter text, else from the ready tree (taken over), else for
// the callback. Raises 9482 for a 65th filter and 10051 for a faulty text or when nothing is given.
TFilter* AddFilter(TDataCursor& cursor, void* dataSet, const std::string& filterText, const TFilterOptions& options,
                   TRecordCallback callback = {}, TExpToken* readyTree = nullptr);
// These raise 10050 for a filter that is not the cursor's; a null filter means all filters.
void RemoveFilter(TDataCursor& cursor, TFilter* filter);
void ActivateFilter(TDataCursor& cursor, TFilter* filter);
void DeactivateFilter(TDataCursor& cursor, TFilter* filter);
// Gives an active expression filter a new prepared tree (taken over).
void ReplaceFilterExpression(TDataCursor& cursor, TFilter* filter, TExpToken* tree);

// On entry `bitmap` holds the candidate records, on return those that satisfy `node`.
// `parentOperator` is opAnd at the top of a filter, opNot or opOr below those nodes.
void BuildFilterBitmap(TFilter& filter, TFilterIndexes& indexes, const TExpToken& node, TRecordsBitmap& bitmap,
                       uint8_t parentOperator);
// Record by record: below AND only the candidates are read, otherwise every live record.
// A null node evaluates the filter's callback.
void EvaluateRecords(TFilter& filter, TRecordsBitmap& bitmap, const TExpToken* node, uint8_t parentOperator);

}  // namespace dorv
