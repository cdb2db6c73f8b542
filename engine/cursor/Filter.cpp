#include "engine/cursor/Filter.h"

#include <algorithm>
#include <vector>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/ByteOrder.h"
#include "engine/cursor/CursorRecordSource.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/FieldAccess.h"
#include "engine/cursor/FilterAnalysis.h"
#include "engine/cursor/FilterIndexes.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/TypeChecker.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/Record.h"

namespace dorv {

namespace {

constexpr char kFilterContext[] = "filter expression";
// Restarts of an analysis that met a change of the table before giving up.
constexpr int kMaxAnalysisRestarts = 16;

// A bitmap from the pool, returned on scope exit.
class TPooledBitmap {
 public:
  explicit TPooledBitmap(const TRecordsBitmap& copyOf) : bitmap_(AcquireBitmap()) { bitmap_->Assign(copyOf); }
  ~TPooledBitmap() {
    bitmap_->SetSize(0);
    ReleaseBitmap(std::move(bitmap_));
  }
  TPooledBitmap(const TPooledBitmap&) = delete;
  TPooledBitmap& operator=(const TPooledBitmap&) = delete;
  TRecordsBitmap& operator*() { return *bitmap_; }
  TRecordsBitmap* operator->() { return bitmap_.get(); }

 private:
  std::unique_ptr<TRecordsBitmap> bitmap_;
};

bool IsComparison(uint8_t op) { return op >= opEqual && op <= opLessEqual; }

bool IsTextSearchTrue(const TExpToken& n) {
  return n.Kind == tkBinary && n.Operator == opEqual && n.Left && n.Left->Kind == tkFunction &&
         n.Left->Operator == fnTextSearch && n.OptimisationLevel == kLevelIndex;
}

TFilter* FindFilter(TDataCursor& cursor, const TFilter* filter) {
  for (const auto& f : cursor.Filters())
    if (f.get() == filter) return static_cast<TFilter*>(f.get());
  return nullptr;
}

// The table's read bracket while a shared cursor's analysis counts keys. A change by another
// writer shows in the cursor's own counters on its next move.
class TAnalysisBracket {
 public:
  explicit TAnalysisBracket(TDataCursor& cursor)
      : lock_(*cursor.Table(), !cursor.Exclusive() && !cursor.Table()->ReadLocked() &&
                                   !cursor.Table()->WriteLocked() &&
                                   !cursor.Table()->IsTransactionLocked()) {}

 private:
  TReadLock lock_;
};

[[noreturn]] void RaiseNoSuchFilter(const TDataCursor& cursor) {
  RaiseEngineError(DORV_NOSUCHFILTER, {.table = cursor.TableName()});
}

class TBitmapBuilder {
 public:
  TBitmapBuilder(TFilter& filter, TFilterIndexes& indexes)
      : filter_(filter), cursor_(filter.Cursor()), indexes_(indexes) {}

  void Build(const TExpToken& node, TRecordsBitmap& bitmap, uint8_t parentOp) {
    if (bitmap.RecordCount() == 0) return;
    if (!HasColumnReference(&node)) {
      if (filter_.NodeTrue(node, nullptr))
        bitmap.SetAll();
      else
        bitmap.ClearAll();
      return;
    }
    if (!UsesIndex(node, bitmap)) return EvaluateRecords(filter_, bitmap, &node, parentOp);
    if (node.Kind == tkUnary && node.Operator == opNot) {
      TPooledBitmap operand(bitmap);
      Build(*node.Left, *operand, opNot);
      bitmap.Assign(*operand);
      bitmap.Invert();
      return;
    }
    if (node.Kind == tkUnary) return Build(*node.Left, bitmap, parentOp);
    if (node.Kind == tkBinary && node.Operator == opAnd && MergedRange(node, bitmap)) return;
    if (node.Kind == tkBinary && (node.Operator == opAnd || node.Operator == opOr)) return Chain(node, bitmap);
    if (IsTextSearchTrue(node)) return TextSearch(*node.Left, bitmap);
    if ((node.Kind == tkBinary && IsComparison(node.Operator)) || node.Kind == tkStringCompare)
      return Comparison(node, bitmap);
    if (node.Kind == tkPredicate && (node.Operator == prIn || node.Operator == prNotIn)) return In(node, bitmap);
    if (node.Kind == tkPredicate && (node.Operator == prBetween || node.Operator == prNotBetween))
      return Between(node, bitmap);
    EvaluateRecords(filter_, bitmap, &node, parentOp);
  }

 private:
  // AND: the left side is built on a copy of the candidates and ANDed with them, the right side
  // on a copy of that and ANDed with it. OR: the left side on a copy of the candidates, the right
  // side on all ones, the two ORed. Long chains lean left: the AND (OR) nodes down the left side
  // that would take this route themselves are walked in a loop, so that recursion goes only into
  // right sides. Every node of the walk sees the same candidates, so its tests give what the
  // recursive build would.
  void Chain(const TExpToken& top, TRecordsBitmap& bitmap) {
    const uint8_t op = top.Operator;
    const auto same = [op](const TExpToken* n) { return n && n->Kind == tkBinary && n->Operator == op; };
    std::vector<const TExpToken*> spine{&top};
    while (same(spine.back()->Left)) spine.push_back(spine.back()->Left);
    // Whether each node's subtree has a column reference, bottom up in one pass.
    std::vector<char> columns(spine.size());
    for (size_t i = spine.size(); i-- > 0;) {
      const bool below = i + 1 < spine.size() ? columns[i + 1] != 0 : HasColumnReference(spine[i]->Left);
      columns[i] = below || HasColumnReference(spine[i]->Right);
    }
    size_t k = 0;  // spine[0..k] have their right sides built here
    while (k + 2 < spine.size() && columns[k + 1] && UsesIndex(*spine[k + 1], bitmap)) ++k;
    TPooledBitmap a(bitmap);
    TPooledBitmap b(bitmap);
    TRecordsBitmap* current = &*a;
    TRecordsBitmap* next = &*b;
    Build(*spine[k]->Left, *current, op);
    if (op == opAnd) current->AndWith(bitmap);
    for (size_t i = k + 1; i-- > 0;) {
      next->Assign(*current);
      if (op == opOr) next->SetAll();
      Build(*spine[i]->Right, *next, op);
      if (op == opAnd) {
        next->AndWith(*current);
      } else {
        next->OrWith(*current);
      }
      std::swap(current, next);
    }
    bitmap.Assign(*current);
  }

  // The level test, and for a node with a cost the cost test against the candidates' bytes.
  bool UsesIndex(const TExpToken& node, const TRecordsBitmap& bitmap) const {
    if (node.OptimisationLevel == kLevelRecords) return false;
    if (node.Kind == tkBinary && node.Operator == opOr) return true;
    if (node.EstimatedCost >= 0) {
      const int64_t candidateBytes = int64_t(bitmap.CountSet()) * cursor_.RecordSize();
      if (candidateBytes < node.EstimatedCost) return false;
    }
    return true;
  }

  int IndexFor(const TExpToken& tested, bool caseInsensitive) const {
    const TExpToken* column = IndexedColumn(tested, caseInsensitive);
    return column ? indexes_.ChooseIndexForColumn(column->FieldNumber, caseInsensitive, false) : -1;
  }

  void Scan(int index, const TKeyRange& range, TRecordsBitmap& bitmap, int64_t keysInRange = -1) {
    if (filter_.Options().allowComplement)
      indexes_.ScanKeyRangeOrComplement(index, range, bitmap, keysInRange);
    else
      indexes_.ScanKeyRange(index, range, bitmap);
  }

  void Comparison(const TExpToken& node, TRecordsBitmap& bitmap) {
    const int index = IndexFor(*node.Left, node.CaseInsensitive != 0);
    if (index < 0) return EvaluateRecords(filter_, bitmap, &node, opAnd);
    const int32_t partial = node.Kind == tkStringCompare ? node.PartialLength : 0;
    // The analysis counted this range for every operator but <> (whose estimate is the rest).
    const int64_t counted = node.Operator == opNotEqual ? -1 : node.EstimatedKeys;
    Scan(index, indexes_.ComparisonRange(index, node.Operator, *node.Right, partial), bitmap, counted);
    if (node.Operator == opNotEqual && !node.Right->IsNull) bitmap.Invert();
  }

  // Two comparisons of one indexed column with constants under an AND (k >= a AND k < b): one
  // scan of the key range they share instead of one scan per side.
  bool MergedRange(const TExpToken& node, TRecordsBitmap& bitmap) {
    const auto rangeSide = [](const TExpToken& n) {
      return n.Kind == tkBinary && n.OptimisationLevel == kLevelIndex && n.Right != nullptr && !n.Right->IsNull &&
             (n.Operator == opEqual || n.Operator == opLess || n.Operator == opLessEqual ||
              n.Operator == opGreater || n.Operator == opGreaterEqual);
    };
    const TExpToken& left = *node.Left;
    const TExpToken& right = *node.Right;
    if (!rangeSide(left) || !rangeSide(right) || left.CaseInsensitive != right.CaseInsensitive) return false;
    const int index = IndexFor(*left.Left, left.CaseInsensitive != 0);
    if (index < 0 || IndexFor(*right.Left, right.CaseInsensitive != 0) != index) return false;
    const TKeyRange a = indexes_.ComparisonRange(index, left.Operator, *left.Right, 0);
    const TKeyRange b = indexes_.ComparisonRange(index, right.Operator, *right.Right, 0);
    if (a.accept || b.accept) return false;
    TPooledBitmap scanned(bitmap);
    Scan(index, indexes_.IntersectRanges(index, a, b), *scanned);
    bitmap.AndWith(*scanned);
    return true;
  }

  void In(const TExpToken& node, TRecordsBitmap& bitmap) {
    const int index = IndexFor(*node.Args[0], node.CaseInsensitive != 0);
    if (index < 0) return EvaluateRecords(filter_, bitmap, &node, opAnd);
    TPooledBitmap value(bitmap);
    for (size_t i = 1; i < node.Args.size(); ++i) {
      Scan(index, indexes_.ComparisonRange(index, opEqual, *node.Args[i], 0), *value);
      if (i == 1)
        bitmap.Assign(*value);
      else
        bitmap.OrWith(*value);
    }
    if (node.Operator == prNotIn) bitmap.Invert();
  }

  void Between(const TExpToken& node, TRecordsBitmap& bitmap) {
    const int index = IndexFor(*node.Args[0], node.CaseInsensitive != 0);
    if (index < 0) return EvaluateRecords(filter_, bitmap, &node, opAnd);
    Scan(index, indexes_.BetweenRange(index, *node.Args[1], *node.Args[2]), bitmap);
    if (node.Operator == prNotBetween) bitmap.Invert();
  }

  void TextSearch(const TExpToken& call, TRecordsBitmap& bitmap) {
    TCursorRecordSource& source = filter_.Source();
    const TextIndexSettings& settings = source.TextSettings();
    const uint16_t language = uint16_t(cursor_.LanguageId());
    const uint16_t sort = uint16_t(cursor_.SortId());
    TExpToken* search = Evaluate(*call.Args[0], nullptr, nullptr, sort, language);
    const std::string text = search->IsNull ? std::string() : std::string(TextOf(*search));
    ReleaseToken(search);
    TLanguageStringList words = MakeWordList(language, sort);
    SplitWords(text.data(), text.size(), words, true, true, settings.IncludeChars, settings.SpaceChars);
    const uint16_t field = call.Args[1]->FieldNumber;
    TPooledBitmap found(bitmap);
    bool looked = false;
    for (int i = 0; i < words.Count(); ++i) {
      std::string word = words[i];
      if (settings.IsStopWord(word)) continue;
      ToUpperByLanguage(language, sort, word);
      const bool prefix = !word.empty() && word.back() == '*';
      if (prefix) word.pop_back();
      if (word.empty()) continue;
      indexes_.ScanKeyRange(indexes_.TextIndexNumber(), indexes_.WordRange(field, word, prefix), *found);
      bitmap.AndWith(*found);
      looked = true;
    }
    if (!looked) bitmap.ClearAll();
  }

  TFilter& filter_;
  TDataCursor& cursor_;
  TFilterIndexes& indexes_;
};

// Calls pass(image) on slot r's record while it is pinned; false for a deleted record (not
// passed). A read that the table's change cuts short restarts the whole computation.
template <typename F>
bool WithSlot(TDataCursor& cursor, int32_t r, F&& pass, bool& passed) {
  TDataFile& data = cursor.Table()->DataFile();
  TRecord* record = nullptr;
  if (!data.GetRecord(&cursor, r, data_file::kForward, false, true, record) || !record) throw TPageChanged{};
  const bool live = record->Status() == record_image::kLive;
  try {
    passed = live && pass(record->Image());
  } catch (...) {
    data.UnpinRecord(record);
    throw;
  }
  data.UnpinRecord(record);
  return live;
}

// `column op constant` on an integer column, the commonest unindexed filter: compared straight
// from the record image as the evaluator compares it (NULL rules included), without taking value
// nodes from the pool for every record.
class TTypedCompare {
 public:
  bool Compile(TFilter& filter, const TExpToken* node) {
    if (!node || node->Kind != tkBinary || !node->Left || !node->Right) return false;
    const uint8_t op = node->Operator;
    if (op != opEqual && op != opNotEqual && op != opLess && op != opLessEqual && op != opGreater &&
        op != opGreaterEqual)
      return false;
    const TExpToken& column = *node->Left;
    const TExpToken& constant = *node->Right;
    if (column.Kind != tkColumn || constant.Kind != tkConstant || constant.IsNull) return false;
    if (!IsIntegerType(column.DataType) || !IsIntegerType(constant.DataType) || !constant.Value) return false;
    field_ = filter.Source().Field(column.FieldNumber);
    if (!field_ || field_->Type() != column.DataType || field_->IsBlob()) return false;
    const uint8_t t = field_->Type();
    if (t != field_type::kSmallInt && t != field_type::kInteger && t != field_type::kWord && t != field_type::kLargeInt)
      return false;
    op_ = op;
    constant_ = IntegerOf(constant);
    return true;
  }

  bool operator()(const uint8_t* image) const {
    if (FieldIsNull(*field_, image)) return op_ == opNotEqual;  // a value against NULL
    const uint8_t* p = FieldStorage(*field_, image);
    int64_t v;
    switch (field_->Type()) {
      case field_type::kSmallInt: v = le::I16(p); break;
      case field_type::kWord: v = le::U16(p); break;
      case field_type::kInteger: v = le::I32(p); break;
      default: v = le::I64(p); break;
    }
    switch (op_) {
      case opEqual: return v == constant_;
      case opNotEqual: return v != constant_;
      case opLess: return v < constant_;
      case opLessEqual: return v <= constant_;
      case opGreater: return v > constant_;
      default: return v >= constant_;
    }
  }

 private:
  const TFieldDesc* field_ = nullptr;
  uint8_t op_ = 0;
  int64_t constant_ = 0;
};

// Evaluates record by record on the stored images, read block by block into the data file's
// read buffer (TDataFile::ReadStoredImages) instead of one record-cache entry, pin and copy per
// record. Below AND only the candidates count, and this pays only while they are dense enough
// that most blocks hold one; false leaves the work to the record-by-record path. `pass` must not
// read records of the table.
template <typename F>
bool EvaluateStoredImages(TDataCursor& cursor, TRecordsBitmap& bitmap, F&& pass, uint8_t parentOperator) {
  TDataFile& data = cursor.Table()->DataFile();
  const bool candidates = parentOperator == opAnd;
  const int32_t slots = std::min(bitmap.RecordCount(), data.RecordSlotCount());
  int32_t first = 1, last = slots;
  if (candidates) {
    int32_t counter = 0;
    first = 0;
    last = slots + 1;
    if (!bitmap.FindNext(first, 1, counter) || !bitmap.FindPrior(last, 1, counter) || last > slots) return false;
    const int64_t wanted = bitmap.CountSet();
    if (wanted * data.RecordsPerReadAhead() < int64_t(last - first + 1)) return false;
  }
  if (slots < 1) return false;
  const std::vector<int32_t> cached = data.CachedSlots();
  const size_t size = size_t(data.RecordSize());
  const int32_t block = std::max(1, data.RecordsPerReadAhead());
  // The result: the candidates that pass (below AND), or every slot but the live records that
  // do not pass (deleted slots keep their bits: the live bitmap removes them).
  TRecordsBitmap result;
  result.SetSize(bitmap.RecordCount());
  for (int32_t from = first; from <= last; from += block) {
    const int32_t n = std::min(block, last - from + 1);
    const uint8_t* images = nullptr;
    if (!data.ReadStoredImages(&cursor, from, n, cached, images)) throw TPageChanged{};
    for (int32_t i = 0; i < n; ++i) {
      const int32_t slot = from + i;
      if (candidates && !bitmap.GetBit(slot)) continue;
      const uint8_t* image = images + size_t(i) * size;
      const bool live = image[record_image::kStatus] == record_image::kLive;
      if (candidates ? live && pass(image) : !live || pass(image)) result.SetBit(slot);
    }
  }
  if (!candidates) {
    // Slots past the table's end (a bitmap larger than the table) keep their bits, as they would.
    for (int32_t slot = slots + 1; slot <= bitmap.RecordCount(); ++slot) result.SetBit(slot);
  }
  bitmap.Assign(result);
  return true;
}

}  // namespace

// ---- TFilter ----------------------------------------------------------------------------------

TFilter::TFilter(TDataCursor& cursor, const TFilterOptions& options)
    : cursor_(&cursor),
      ownsTree_(options.ownsTree ? 1 : 0),
      bitmap_(AcquireBitmap()),
      afterOthers_(options.afterOthers ? 1 : 0),
      options_(options),
      source_(std::make_unique<TCursorRecordSource>(cursor)) {}

TFilter::~TFilter() {
  ReleaseTree();
  evaluator_.reset();
  bitmap_->SetSize(0);
  ReleaseBitmap(std::move(bitmap_));
}

void TFilter::ReleaseTree() {
  if (tree_ && ownsTree_) FreeNodeTree(tree_);
  tree_ = nullptr;
}

void TFilter::SetTree(TExpToken* tree, bool estimate, bool limit) {
  tree_ = tree;
  evaluator_ = std::make_unique<TExpressionEvaluator>(source_.get(), uint16_t(cursor_->SortId()),
                                                      uint16_t(cursor_->LanguageId()));
  for (int attempt = 0;; ++attempt) {
    try {
      TAnalysisBracket bracket(*cursor_);
      TFilterIndexes indexes(*cursor_);
      level_ = AnalyseFilterNode(indexes, *tree_, estimate, limit);
      OrderConjunctions(tree_);
      level_ = tree_->OptimisationLevel;
      return;
    } catch (const TPageChanged&) {
      if (attempt >= kMaxAnalysisRestarts) throw;
    }
  }
}

bool TFilter::NodeTrue(const TExpToken& node, const uint8_t* record) {
  if (!evaluator_) {
    evaluator_ = std::make_unique<TExpressionEvaluator>(source_.get(), uint16_t(cursor_->SortId()),
                                                        uint16_t(cursor_->LanguageId()));
  }
  return evaluator_->IsTrue(node, record);
}

bool TFilter::Accepts(const uint8_t* record, int32_t r) {
  if (isCallback_) return callback_ ? callback_(dataSet_, *cursor_, record, r) : true;
  return tree_ ? NodeTrue(*tree_, record) : true;
}

void TFilter::Recompute(TDataCursor& cursor) {
  TVisibleSet& set = cursor.VisibleSet();
  const int32_t slots = cursor.Table()->DataFile().RecordSlotCount();
  if (slots == 0 || !set.Acquired()) {
    bitmap_->SetSize(0);
    return;
  }
  bitmap_->Assign(set.Live());
  bitmap_->SetSize(slots);
  if (set.HasRangeBitmap()) bitmap_->AndWith(set.Range());
  if (afterOthers_ && level_ != kLevelIndex) {
    for (const auto& f : cursor.Filters()) {
      if (f.get() == this) break;
      if (f->Active()) bitmap_->AndWith(f->Bitmap());
    }
  }
  if (isCallback_) return EvaluateRecords(*this, *bitmap_, nullptr, opAnd);
  TFilterIndexes indexes(cursor);
  BuildFilterBitmap(*this, indexes, *tree_, *bitmap_, opAnd);
}

void TFilter::RecordAdded(TDataCursor& cursor, int32_t r, const uint8_t* record) {
  const int32_t slots = cursor.Table()->DataFile().RecordSlotCount();
  if (bitmap_->RecordCount() < slots) bitmap_->SetSize(slots);
  bitmap_->SetBit(r);
  if (!Accepts(record, r)) bitmap_->ClearBit(r);
}

void TFilter::RecordRemoved(int32_t r) { bitmap_->ClearBit(r); }

std::unique_ptr<TCursorFilter> TFilter::CloneFor(TDataCursor& cursor) const {
  auto copy = std::make_unique<TFilter>(cursor, options_);
  copy->ownsTree_ = 1;
  copy->dataSet_ = dataSet_;
  copy->callback_ = callback_;
  copy->isCallback_ = isCallback_;
  copy->active_ = active_;
  copy->level_ = level_;
  if (tree_) {
    copy->tree_ = CloneNodeTree(tree_);
    copy->evaluator_ = std::make_unique<TExpressionEvaluator>(copy->source_.get(), uint16_t(cursor.SortId()),
                                                              uint16_t(cursor.LanguageId()));
  }
  return copy;
}

// ---- building bitmaps -------------------------------------------------------------------------

void BuildFilterBitmap(TFilter& filter, TFilterIndexes& indexes, const TExpToken& node, TRecordsBitmap& bitmap,
                       uint8_t parentOperator) {
  TBitmapBuilder(filter, indexes).Build(node, bitmap, parentOperator);
}

void EvaluateRecords(TFilter& filter, TRecordsBitmap& bitmap, const TExpToken* node, uint8_t parentOperator) {
  TDataCursor& cursor = filter.Cursor();
  const int32_t count = bitmap.RecordCount();
  if (count == 0) return;
  int32_t r = 0;
  TTypedCompare typed;
  const bool compiled = typed.Compile(filter, node);
  const auto passes = [&](const uint8_t* image) {
    if (compiled) return typed(image);
    return node ? filter.NodeTrue(*node, image) : filter.Accepts(image, r);
  };
  // An expression reads nothing but the image (and BLOB data): the records are evaluated as read.
  if (node && EvaluateStoredImages(cursor, bitmap, passes, parentOperator)) return;
  bool passed = false;
  if (parentOperator == opAnd) {
    int32_t counter = 0;
    while (bitmap.FindNext(r, 1, counter)) {
      WithSlot(cursor, r, passes, passed);
      if (!passed) bitmap.ClearBit(r);
    }
    return;
  }
  bitmap.SetAll();
  for (r = 1; r <= count; ++r) {
    // Deleted slots keep their bits: the live bitmap removes them.
    if (WithSlot(cursor, r, passes, passed) && !passed) bitmap.ClearBit(r);
  }
}

// ---- the cursor's filter operations -----------------------------------------------------------

TFilter* AddFilter(TDataCursor& cursor, void* dataSet, const std::string& filterText, const TFilterOptions& options,
                   TRecordCallback callback, TExpToken* readyTree) {
  // Filters belong to an open table: their bitmaps cover its record slots.
  if (!cursor.Active()) RaiseEngineError(DORV_NOCURRREC, {.table = cursor.TableName()});
  if (int(cursor.FilterCount()) >= kMaxCursorFilters)
    RaiseEngineError(DORV_INTERNALLIMIT, {.table = cursor.TableName()});
  auto filter = std::make_unique<TFilter>(cursor, options);
  filter->dataSet_ = dataSet;
  if (!filterText.empty()) {
    TExpressionParser parser(&cursor);
    parser.ErrorCode = DORV_INVALIDFILTER;
    parser.TableName = cursor.TableName();
    parser.ContextName = kFilterContext;
    TNodeTree parsed(parser.ParseWhole(filterText, pfExtendedPredicates));
    TCheckOptions check;
    check.ErrorCode = DORV_INVALIDFILTER;
    check.TableName = cursor.TableName();
    check.ContextName = kFilterContext;
    check.StringsAsColumns = true;
    check.WrapBooleans = true;
    TExpToken* root = parsed.release();
    try {
      CheckTypes(check, filter->source_.get(), nullptr, root);
    } catch (...) {
      FreeNodeTree(root);
      throw;
    }
    parsed.reset(root);
    if (root->DataType != ExpType::Boolean) {
      RaiseEngineError(DORV_INVALIDFILTER,
                       {.table = cursor.TableName(),
                        .message = "filter expression must be a boolean expression"});
    }
    NormaliseFilterRoot(root);
    TNodeTree prepared;
    try {
      prepared.reset(PrepareFilterTree(*root, options.noPartialCompare, options.caseInsensitive,
                                       uint16_t(cursor.SortId()), uint16_t(cursor.LanguageId())));
    } catch (const EDorvEngineError& e) {
      // Constants are evaluated without the table: its name is added to their errors here.
      if (e.ErrorCode != DORV_INVALIDFILTER || !e.ErrorTableName.empty()) throw;
      RaiseEngineError(DORV_INVALIDFILTER, {.table = cursor.TableName(), .message = e.ErrorMessage});
    }
    parsed.reset();
    filter->ownsTree_ = 1;
    filter->SetTree(prepared.release(), options.estimate, options.limit && options.allowComplement);
  } else if (readyTree) {
    filter->SetTree(readyTree, options.estimate, options.limit && options.allowComplement);
  } else if (callback) {
    filter->isCallback_ = 1;
    filter->callback_ = std::move(callback);
  } else {
    RaiseEngineError(DORV_INVALIDFILTER,
                     {.table = cursor.TableName(), .message = "filter expression is invalid"});
  }
  size_t position = cursor.FilterCount();
  if (!options.afterOthers) {
    const auto& list = cursor.Filters();
    for (size_t i = 0; i < list.size(); ++i) {
      if (static_cast<const TFilter*>(list[i].get())->afterOthers_) {
        position = i;
        break;
      }
    }
  }
  TFilter* added = filter.get();
  cursor.InsertFilter(position, std::move(filter));
  return added;
}

void RemoveFilter(TDataCursor& cursor, TFilter* filter) {
  if (!filter) {
    cursor.RemoveAllFilters();
    return;
  }
  std::unique_ptr<TCursorFilter> taken = cursor.TakeFilter(filter);
  if (!taken) RaiseNoSuchFilter(cursor);
  taken.reset();
  cursor.FiltersChanged();
}

void ActivateFilter(TDataCursor& cursor, TFilter* filter) {
  if (filter && !FindFilter(cursor, filter)) RaiseNoSuchFilter(cursor);
  for (const auto& f : cursor.Filters()) {
    auto* each = static_cast<TFilter*>(f.get());
    if (!filter || each == filter) each->active_ = 1;
  }
  cursor.FiltersChanged();
}

void DeactivateFilter(TDataCursor& cursor, TFilter* filter) {
  if (filter && !FindFilter(cursor, filter)) RaiseNoSuchFilter(cursor);
  for (const auto& f : cursor.Filters()) {
    auto* each = static_cast<TFilter*>(f.get());
    if (!filter || each == filter) each->active_ = 0;
  }
  cursor.FiltersChanged();
}

void ReplaceFilterExpression(TDataCursor& cursor, TFilter* filter, TExpToken* tree) {
  if (!filter || !FindFilter(cursor, filter) || !filter->Active() || filter->IsCallback() || !tree)
    RaiseNoSuchFilter(cursor);
  filter->ReleaseTree();
  filter->SetTree(tree, false, false);
  cursor.FiltersChanged();
}

}  // namespace dorv
