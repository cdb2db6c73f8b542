#pragma once
// Evaluation of a type-checked expression tree for one record. Every operation yields a value
// node taken from the process-wide node pool; each intermediate node goes back to the pool as
// soon as its parent has used it, so a record-by-record filter allocates nothing for fixed-size
// values. The checked tree is never changed.
//
// A TExpressionEvaluator belongs to one cursor and is used by the thread working with it. It
// keeps prepared TEXTSEARCH searches for the trees it evaluates.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/expr/TextIndexSettings.h"

namespace dorv {

class TTextSearch;
class TTextScan;

// What evaluation reads from the table; the cursor implements it.
class TRecordSource {
 public:
  virtual ~TRecordSource() = default;
  // Fills the node's value (NUL-terminated for texts, the buffer grown to fit) and NULL flag from
  // the record. The node carries the column's field number, type, size and scale.
  virtual void ColumnValue(const uint8_t* record, TExpToken& node) = 0;
  // The table's full-text settings, loaded on first use.
  virtual const TextIndexSettings& TextSettings() = 0;
  // The column's whole text for the record (a memo read whole); a NULL value is an empty text.
  virtual void ColumnText(const uint8_t* record, const TExpToken& column, std::string& text) = 0;
  // Restarts `scan` and feeds it the same text in order, piece by piece, as long as it asks for
  // more (a memo straight from its blocks). The default reads the text whole with ColumnText.
  virtual void ScanColumnText(const uint8_t* record, const TExpToken& column, TTextScan& scan);
  // The table named in evaluation errors.
  virtual std::string TableName() const { return {}; }
};

// The longest text an operation may build (REPLACE, concatenation): a filter that would build a
// longer one fails with DORV_INVALIDFILTER before the text is built, instead of taking the memory.
inline constexpr size_t kMaxBuiltTextBytes = size_t(16) << 20;

class TExpressionEvaluator {
 public:
  // Without a source, columns that were not quoted constants raise DORV_SQLPARSE, TEXTSEARCH is
  // FALSE and TEXTOCCURS 0.
  TExpressionEvaluator(TRecordSource* source, uint16_t sortId, uint16_t languageId);
  ~TExpressionEvaluator();
  TExpressionEvaluator(const TExpressionEvaluator&) = delete;
  TExpressionEvaluator& operator=(const TExpressionEvaluator&) = delete;

  // The value of the subtree for the record; the caller releases the node with ReleaseToken.
  // A tkStringCompare node compares its Left and Right operands with its CaseInsensitive and
  // PartialLength options; its Operator is opEqual or opNotEqual.
  TExpToken* Evaluate(const TExpToken& node, const uint8_t* record);
  // True when the boolean value of the subtree is TRUE (a NULL counts as FALSE).
  bool IsTrue(const TExpToken& node, const uint8_t* record);

 private:
  friend class TFunctionCall;  // the evaluators of the function table (Functions.cpp)
  struct TPreparedSearch;

  TExpToken* NewValue(const TExpToken& node);
  TExpToken* EvalColumn(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalUnary(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalBinary(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalLogical(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalStringCompare(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalPredicate(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalFunction(const TExpToken& node, const uint8_t* record);
  TExpToken* EvalTextSearch(const TExpToken& node, const uint8_t* record);
  void Arithmetic(TExpToken& out, uint8_t op, const TExpToken& l, const TExpToken& r);
  // text + more into text, which becomes the value of the concatenation node.
  void AppendText(TExpToken& text, const TExpToken& more, const TExpToken& node);
  // Raises the filter error for a text of `length` characters that `what` would build when it is
  // longer than kMaxBuiltTextBytes.
  void CheckBuiltText(size_t length, const char* what) const;
  // -1, 0, 1 for two values that passed the compatibility check.
  int Compare(const TExpToken& l, const TExpToken& r);
  // The result of a comparison operator under the NULL rules.
  bool CompareOp(uint8_t op, const TExpToken& l, const TExpToken& r);
  bool Like(std::string_view text, std::string_view pattern) const;

  // Value nodes taken from the pool and kept for the next record, so that intermediate values
  // cost no pool lock and no reset of the whole node; returned to the pool on destruction.
  static constexpr size_t kMaxSpareValues = 64;
  struct TGiveBack {
    TExpressionEvaluator* evaluator;
    void operator()(TExpToken* t) const;
  };
  using TValue = std::unique_ptr<TExpToken, TGiveBack>;
  TValue Hold(TExpToken* t);
  void GiveBack(TExpToken* t);

  TRecordSource* source_;
  uint16_t sortId_;
  uint16_t languageId_;
  std::string text_;     // scratch: a column's whole text, results of text functions
  std::string scratch_;  // scratch: a second text
  std::vector<std::unique_ptr<TPreparedSearch>> searches_;
  std::vector<TExpToken*> spare_;  // owned
  std::vector<const TExpToken*> walk_;  // nodes still to visit in the walks of long chains
};

// Evaluates the subtree once with a fresh evaluator (see TExpressionEvaluator).
TExpToken* Evaluate(const TExpToken& node, const uint8_t* record, TRecordSource* source, uint16_t sortId,
                    uint16_t languageId);

}  // namespace dorv
