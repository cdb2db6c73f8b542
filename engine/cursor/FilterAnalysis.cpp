/*
 * Rewrites a filter expression and decides which parts of it indexes can answer.
 * NormaliseFilterRoot puts the column of a root comparison on the left, the side from which
 * PrepareFilterTree takes the tested value when it folds and converts the other one.
 * AnalyseFilterNode then writes levels and estimates into the prepared nodes, bottom up, asking
 * TFilterIndexes for an index and for key counts. OrderConjunctions comes last, because it sorts
 * AND chains by the costs and levels found there. Preparation works on a copy; the other steps
 * change the tree they are given.
 */
#include "engine/cursor/FilterAnalysis.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/cursor/FilterIndexes.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/ValueConversion.h"

namespace dorv {

namespace {

// Relies on the comparison operators having consecutive values from opEqual to opLessEqual; any
// other operator placed between them would be taken for a comparison.
bool IsComparison(uint8_t op) { return op >= opEqual && op <= opLessEqual; }

// Exchanging operands turns 5 < x into x > 5, so only the ordered operators change; equality and
// inequality are symmetric and pass through.
uint8_t Mirrored(uint8_t op) {
  switch (op) {
    case opLess: return opGreater;
    case opGreater: return opLess;
    case opLessEqual: return opGreaterEqual;
    case opGreaterEqual: return opLessEqual;
    default: return op;
  }
}

// The argument has to be the bare column: UPPER(a + b) names no single column whose index could be
// used.
bool IsUpperOfColumn(const TExpToken* n) {
  return n && n->Kind == tkFunction && n->Operator == fnUpper && n->Args.size() == 1 && n->Args[0]->Kind == tkColumn;
}
bool IsCaseFunctionOfColumn(const TExpToken* n) {
  return n && n->Kind == tkFunction && (n->Operator == fnUpper || n->Operator == fnLower) && n->Args.size() == 1 &&
         n->Args[0]->Kind == tkColumn;
}
// Accepts any argument, unlike the two tests above, because it is asked of the values compared
// with the column, such as UPPER('abc').
bool IsUpper(const TExpToken* n) { return n && n->Kind == tkFunction && n->Operator == fnUpper; }

// Partial form: at least one character before the first `mark`, nothing but `mark` after it.
bool PartialForm(std::string_view s, char mark, size_t& kept) {
  // For "ab**" first is 2 and the tail holds only marks, so kept becomes 2. "a*b" fails on its
  // tail and "*" on its empty start; kept is written only on success.
  const size_t first = s.find(mark);
  if (first == std::string_view::npos || first == 0) return false;
  if (s.find_first_not_of(mark, first) != std::string_view::npos) return false;
  kept = first;
  return true;
}

// The subtree evaluated without a record, as a constant node.
TExpToken* Folded(const TExpToken& node, uint16_t sortId, uint16_t languageId) {
  // There is no record to read here, so the caller must rule out column references first, as
  // Operand does. The result is cut down to a leaf but keeps the source's Text.
  TExpToken* v = Evaluate(node, nullptr, nullptr, sortId, languageId);
  v->Kind = tkConstant;
  v->Text = node.Text;
  v->Left = v->Right = nullptr;
  v->Args.clear();
  return v;
}

// Brings a folded constant to the tested value's type; a value that does not convert stays.
void ConvertTo(TExpToken*& constant, const TExpToken& tested) {
  // On success the old token is released and the caller's pointer replaced, hence the reference to
  // a pointer. NULLs, texts and constants already of the tested type are left alone.
  if (constant->IsNull || IsText(*constant) || constant->DataType == tested.DataType) return;
  if (tested.DataType == ExpType::None || IsText(tested)) return;
  TExpToken* converted = AcquireToken();
  converted->Kind = tkConstant;
  converted->Text = constant->Text;
  converted->DataType = tested.DataType;
  converted->SubType = tested.SubType;
  converted->ValueSize = tested.ValueSize;
  converted->Scale = tested.Scale;
  // A number that the tested type cannot hold exactly (2.5 for an integer column) keeps its
  // type, so that it is compared as written rather than as a rounded value.
  if (!ConvertValue(*constant, *converted) || (IsNumericType(constant->DataType) && IsNumericType(tested.DataType) &&
                                               FloatOf(*converted) != FloatOf(*constant))) {
    ReleaseToken(converted);
    return;
  }
  ReleaseToken(constant);
  constant = converted;
}

// Builds the prepared copy without touching the source tree. Operand decides whether a side is
// folded or prepared; StringCompare and LikePrefix look at the resulting constant, so they must
// run after the operands are in place.
struct TPreparer {
  // Only StringCompare reads this, so a LIKE prefix keeps its partial length even when this is
  // set.
  bool noPartial;
  bool caseOption;
  uint16_t sortId;
  uint16_t languageId;

  // A constant operand is folded; others are prepared recursively.
  TExpToken* Operand(const TExpToken& n, const TExpToken* tested) {
    // Whole operands are folded, so x = 2 + 3 is compared with the constant 5. A plain constant is
    // cloned without evaluation. Both then take the tested value's type; function arguments come
    // without a tested value and keep their own.
    if (n.Kind != tkConstant && HasColumnReference(&n)) return Prepare(n);
    TExpToken* c = n.Kind == tkConstant ? CloneNodeTree(&n) : Folded(n, sortId, languageId);
    if (tested) ConvertTo(c, *tested);
    return c;
  }

  TExpToken* Prepare(const TExpToken& n) {
    if (n.Kind == tkBinary) return PrepareChain(n);
    TNodeTree out(AcquireToken());
    CopyToken(n, *out);
    // CopyToken brings the source's links along. They are cleared at once, since the copy must not
    // own or change operands of the source tree.
    out->Left = out->Right = nullptr;
    out->Args.clear();
    if (n.Kind == tkPredicate && !n.Args.empty()) {
      out->Args.push_back(Prepare(*n.Args[0]));
      // Starts false when there are no values, so a predicate with one argument is not marked.
      // UPPER(name) IN (UPPER('a'), UPPER('b')) is marked, and a single value without UPPER
      // prevents it.
      bool allUpper = n.Args.size() > 1;
      for (size_t i = 1; i < n.Args.size(); ++i) {
        out->Args.push_back(n.Args[i]->Kind == tkSubSelect ? CloneNodeTree(n.Args[i]) : Operand(*n.Args[i], n.Args[0]));
        // The source argument is examined because the prepared one may already be a constant that
        // no longer shows its UPPER.
        allUpper = allUpper && IsUpper(n.Args[i]);
      }
      if (IsUpperOfColumn(n.Args[0]) && allUpper) out->CaseInsensitive = 1;
      if (n.Operator == prLike || n.Operator == prNotLike) LikePrefix(*out);
    } else if (n.Kind == tkFunction) {
      for (const TExpToken* a : n.Args) out->Args.push_back(Operand(*a, nullptr));
    } else {
      if (n.Left) out->Left = Prepare(*n.Left);
      if (n.Right) out->Right = Prepare(*n.Right);
      for (const TExpToken* a : n.Args) out->Args.push_back(Prepare(*a));
    }
    SetParents(*out);
    return out.release();
  }

  // Binary nodes: long AND, OR and + chains lean left, so the left spine is prepared in a loop,
  // bottom up, and only right operands by recursion.
  TExpToken* PrepareChain(const TExpToken& top) {
    // For ((a AND b) AND c) AND d the spine holds three nodes, top first. The loop runs through it
    // backwards, so each node finds its finished left operand in `below`, and recursion depth does
    // not grow with the length of the chain.
    std::vector<const TExpToken*> spine{&top};
    while (spine.back()->Left && spine.back()->Left->Kind == tkBinary) spine.push_back(spine.back()->Left);
    TNodeTree below(spine.back()->Left ? Prepare(*spine.back()->Left) : nullptr);
    for (size_t i = spine.size(); i-- > 0;) {
      const TExpToken& n = *spine[i];
      TNodeTree out(AcquireToken());
      CopyToken(n, *out);
      out->Left = below.release();
      out->Right = nullptr;
      out->Args.clear();
      if (IsComparison(n.Operator)) {
        // The right side takes the type of the left one, which itself is only prepared and not
        // folded. A comparison must have a right operand, as it is read without a test.
        out->Right = Operand(*n.Right, n.Left);
        // IsUpper holds for UPPER alone, so equal operators mean UPPER on both sides; LOWER on
        // both sides is not marked.
        if (IsCaseFunctionOfColumn(n.Left) && IsUpper(n.Right) && n.Left->Operator == n.Right->Operator)
          out->CaseInsensitive = 1;
        StringCompare(*out);
      } else {
        // No folding here: constants are folded only as right sides of comparisons, predicate
        // values and function arguments.
        if (n.Right) out->Right = Prepare(*n.Right);
        for (const TExpToken* a : n.Args) out->Args.push_back(Prepare(*a));
      }
      SetParents(*out);
      below = std::move(out);
    }
    return below.release();
  }

  // Each level links its own operands; the root's parent is cleared by PrepareFilterTree.
  static void SetParents(TExpToken& out) {
    if (out.Left) out.Left->Parent = &out;
    if (out.Right) out.Right->Parent = &out;
    for (TExpToken* a : out.Args) a->Parent = &out;
  }

  void StringCompare(TExpToken& node) {
    if (node.Operator != opEqual && node.Operator != opNotEqual) return;
    TExpToken& c = *node.Right;
    if (c.Kind != tkConstant || c.IsNull || c.DataType != ExpType::String) return;
    // A copy is taken because PutText below overwrites the token the text comes from.
    const std::string text(TextOf(c));
    size_t kept = 0;
    const bool partial = PartialForm(text, '*', kept);
    // Without the case option "abc" stays an ordinary comparison and only a form such as "abc*"
    // goes on. With it, any string constant does.
    if (!caseOption && !partial) return;
    node.Kind = tkStringCompare;
    node.CaseInsensitive = caseOption ? 1 : 0;
    node.PartialLength = 0;
    // "abc*" is stored as "abc" with PartialLength 3. When partial comparison is switched off the
    // constant keeps its asterisk and the length stays 0.
    if (!noPartial && partial) {
      PutText(c, text.substr(0, kept));
      node.PartialLength = int32_t(kept);
    }
  }

  void LikePrefix(TExpToken& node) {
    if (node.Args.size() != 2) return;
    TExpToken& p = *node.Args[1];
    if (p.Kind != tkConstant || p.IsNull || !IsText(p)) return;
    const std::string text(TextOf(p));
    size_t kept = 0;
    // 'abc%' becomes an equality on the first 3 characters. 'a_c%', '%abc' and 'a%c' do not
    // describe a plain prefix and stay LIKE predicates.
    if (text.find('_') != std::string::npos || !PartialForm(text, '%', kept)) return;
    PutText(p, text.substr(0, kept));
    node.Kind = tkStringCompare;
    node.Operator = node.Operator == prLike ? opEqual : opNotEqual;
    node.PartialLength = int32_t(kept);
    // Comparison looks for operands in Left and Right, so they move there. Args is emptied because
    // tree walks follow all three and would meet each operand twice.
    node.Left = node.Args[0];
    node.Right = node.Args[1];
    node.Args.clear();
  }
};

// ---- analysis -------------------------------------------------------------------------------

struct TAnalyser {
  TFilterIndexes& indexes;
  bool estimate;
  // Has an effect only together with estimate, since Mark needs a key count to compare with the
  // share of live records.
  bool limit;

  // Sets all four results anew, so nothing from the copied token or an earlier analysis remains.
  // Cost is keys times key length: 1000 keys of 20 bytes cost 20,000. Both figures are capped at
  // INT32_MAX, and -1 stands for no estimate.
  void Mark(TExpToken& n, uint8_t level, int64_t keys, int keyLength) {
    n.OptimisationLevel = level;
    n.Deferred = 0;
    n.EstimatedKeys = -1;
    n.EstimatedCost = -1;
    if (level == kLevelIndex && estimate && keys >= 0) {
      n.EstimatedKeys = int32_t(std::min<int64_t>(keys, INT32_MAX));
      n.EstimatedCost = int32_t(std::min<int64_t>(keys * keyLength, INT32_MAX));
      // With 1000 live records the bound is 900, so 901 keys defer the node. It drops to the
      // record level but keeps its estimates, and the Deferred mark lets Undefer raise it again.
      if (limit && n.EstimatedKeys > int32_t(indexes.LiveRecordCount() * kDeferShare)) {
        n.OptimisationLevel = kLevelRecords;
        n.Deferred = 1;
      }
    }
  }

  // The index for the tested value of a comparison-like node, or -1.
  int IndexFor(const TExpToken& tested, bool caseInsensitive) {
    // For a text column the flag must suit both the operand and the index: UPPER(name) needs the
    // flag and a case-insensitive index on name.
    const TExpToken* column = IndexedColumn(tested, caseInsensitive);
    if (!column) return -1;
    return indexes.ChooseIndexForColumn(column->FieldNumber, caseInsensitive, false);
  }

  // Whether a constant can be encoded as a key of the index's first field.
  bool Fits(int index, const TExpToken& c, bool orderedNull) {
    // The types must agree because EncodeValue takes the constant's bytes as storage bytes of the
    // field; a float's bytes would make no sensible integer key. The callers allow NULL for =, <>
    // and IN only.
    if (c.Kind != tkConstant) return false;
    if (c.IsNull) return orderedNull;
    const TKeyField& f = indexes.Order(index).fields[0];
    if (f.type == 1) return IsText(c);
    return c.DataType == f.type;
  }

  int64_t Count(int index, const TKeyRange& r) { return estimate ? indexes.CountKeysInRange(index, r) : -1; }

  // Only logical and unary nodes pass the analysis on to their operands. Those of comparisons,
  // predicates and functions are not analysed themselves.
  uint8_t Analyse(TExpToken& n) {
    switch (n.Kind) {
      case tkBinary:
        if (n.Operator == opAnd || n.Operator == opOr) return Logical(n);
        if (IsComparison(n.Operator)) return Comparison(n);
        break;
      case tkStringCompare: return Comparison(n);
      case tkUnary: {
        if (!n.Left) break;
        Analyse(*n.Left);
        n.OptimisationLevel = n.Left->OptimisationLevel;
        n.Deferred = n.Left->Deferred;
        n.EstimatedKeys = n.Left->EstimatedKeys;
        n.EstimatedCost = n.Left->EstimatedCost;
        return n.OptimisationLevel;
      }
      case tkPredicate: return Predicate(n);
      default: break;
    }
    Mark(n, kLevelRecords, -1, 0);
    return kLevelRecords;
  }

  uint8_t Comparison(TExpToken& n) {
    if (!n.Left || !n.Right) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    // TEXTSEARCH(...) = TRUE on a field of the full-text index.
    if (n.Kind == tkBinary && n.Operator == opEqual && n.Left->Kind == tkFunction &&
        n.Left->Operator == fnTextSearch) {
      const TExpToken& f = *n.Left;
      const TExpToken& r = *n.Right;
      // A comparison with FALSE, or a search text that depends on a column, goes record by record.
      // No keys are counted for this form, so its estimates stay -1 and it cannot be deferred.
      const bool isTrue = r.Kind == tkConstant && !r.IsNull && r.DataType == ExpType::Boolean && BooleanOf(r);
      if (isTrue && f.Args.size() == 2 && f.Args[1]->Kind == tkColumn && !HasColumnReference(f.Args[0]) &&
          indexes.IsTextIndexField(f.Args[1]->FieldNumber)) {
        Mark(n, kLevelIndex, -1, 0);
        return kLevelIndex;
      }
      Mark(n, kLevelRecords, -1, 0);
      return kLevelRecords;
    }
    const int index = IndexFor(*n.Left, n.CaseInsensitive != 0);
    const bool orderedNull = n.Operator == opEqual || n.Operator == opNotEqual;
    if (index < 0 || !Fits(index, *n.Right, orderedNull)) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    int64_t keys = -1;
    if (estimate) {
      const int32_t partial = n.Kind == tkStringCompare ? n.PartialLength : 0;
      keys = Count(index, indexes.ComparisonRange(index, n.Operator, *n.Right, partial));
      // ComparisonRange gives the keys equal to the constant for <> as well, so the matches are
      // the rest: 1000 live records less 30 equal keys is 970. For NULL it already gives the range
      // of the values, and nothing is subtracted.
      if (n.Operator == opNotEqual && !n.Right->IsNull) keys = std::max<int64_t>(0, indexes.LiveRecordCount() - keys);
    }
    Mark(n, kLevelIndex, keys, indexes.Order(index).keyLength);
    return n.OptimisationLevel;
  }

  // Args[0] is the tested value and the others are what it is compared with. One value that does
  // not fit the key sends the whole predicate to the record route, as the index could answer only
  // part of it.
  uint8_t Predicate(TExpToken& n) {
    const uint8_t op = n.Operator;
    const bool in = op == prIn || op == prNotIn;
    const bool between = op == prBetween || op == prNotBetween;
    if ((!in && !between) || n.Args.size() < 2) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    const int index = IndexFor(*n.Args[0], n.CaseInsensitive != 0);
    if (index < 0) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    for (size_t i = 1; i < n.Args.size(); ++i)
      if (!Fits(index, *n.Args[i], in)) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    if (between && n.Args.size() != 3) return Mark(n, kLevelRecords, -1, 0), kLevelRecords;
    int64_t keys = -1;
    if (estimate) {
      if (in) {
        for (size_t i = 1; i < n.Args.size(); ++i) {
          const int64_t k = Count(index, indexes.ComparisonRange(index, opEqual, *n.Args[i], 0));
          keys = keys < 0 ? k : std::min(keys, k);
        }
      } else {
        // For BETWEEN the smaller half is an upper bound: 400 keys from the lower value upwards
        // and 700 up to the upper value give 400.
        keys = std::min(Count(index, indexes.ComparisonRange(index, opGreaterEqual, *n.Args[1], 0)),
                        Count(index, indexes.ComparisonRange(index, opLessEqual, *n.Args[2], 0)));
      }
    }
    Mark(n, kLevelIndex, keys, indexes.Order(index).keyLength);
    return n.OptimisationLevel;
  }

  // A chain of AND and OR nodes: long chains lean left, so the left spine is analysed in a loop,
  // bottom up, and only right operands by recursion.
  uint8_t Logical(TExpToken& top) {
    std::vector<TExpToken*> spine{&top};
    while (IsLogical(spine.back()->Left)) spine.push_back(spine.back()->Left);
    Analyse(*spine.back()->Left);
    for (size_t i = spine.size(); i-- > 0;) {
      TExpToken& n = *spine[i];
      Analyse(*n.Right);
      // Has to come before the level is set: a deferred left side beside an index-based right one
      // then makes the whole node index-based.
      Undefer(n);
      if (n.Operator == opAnd) {
        Combine(n);
      } else {
        OrLevel(n);
      }
    }
    return top.OptimisationLevel;
  }

  static bool IsLogical(const TExpToken* n) {
    return n && n->Kind == tkBinary && (n->Operator == opAnd || n->Operator == opOr);
  }

  static void OrLevel(TExpToken& n) {
    const TExpToken& l = *n.Left;
    const TExpToken& r = *n.Right;
    // An OR needs the matches of both sides, so a side that indexes cannot answer wholly, partial
    // ones included, leaves the node to the record route.
    n.OptimisationLevel = l.OptimisationLevel == kLevelIndex && r.OptimisationLevel == kLevelIndex ? kLevelIndex
                                                                                                   : kLevelRecords;
    n.Deferred = 0;
    n.EstimatedKeys = l.EstimatedKeys >= 0 && r.EstimatedKeys >= 0 ? std::max(l.EstimatedKeys, r.EstimatedKeys) : -1;
    n.EstimatedCost = l.EstimatedCost >= 0 && r.EstimatedCost >= 0 ? l.EstimatedCost + r.EstimatedCost : -1;
  }

  // A deferred side beside an index-based one is raised back to the index route.
  static void Undefer(TExpToken& n) {
    // Two deferred sides both stay deferred, because neither has the index level that would raise
    // the other.
    if (n.Left->Deferred && n.Right->OptimisationLevel == kLevelIndex) {
      n.Left->OptimisationLevel = kLevelIndex;
      n.Left->Deferred = 0;
    }
    if (n.Right->Deferred && n.Left->OptimisationLevel == kLevelIndex) {
      n.Right->OptimisationLevel = kLevelIndex;
      n.Right->Deferred = 0;
    }
  }

 public:
  // An AND's level and estimates from its sides, the better side moved to the left.
  static void Combine(TExpToken& n) {
    // Reads nothing but the two sides and no index, so RecombineChain can call it again after
    // conditions have changed places.
    const uint8_t l = n.Left->OptimisationLevel;
    const uint8_t r = n.Right->OptimisationLevel;
    if (l == kLevelIndex && r == kLevelIndex) {
      n.OptimisationLevel = kLevelIndex;
    } else if (l == kLevelRecords && r == kLevelRecords) {
      n.OptimisationLevel = kLevelRecords;
    } else {
      n.OptimisationLevel = kLevelPartial;
      // An index side beside a record side gives a partial node with the index side on the left.
      // Two partial sides also end here and keep their order.
      if (r > l) std::swap(n.Left, n.Right);
    }
    n.Deferred = 0;
    const TExpToken& a = *n.Left;
    const TExpToken& b = *n.Right;
    // An AND matches no more than its smaller side, so 30 and 50 keys give 30, while the costs are
    // added. One unknown estimate makes the result unknown.
    n.EstimatedKeys = a.EstimatedKeys >= 0 && b.EstimatedKeys >= 0 ? std::min(a.EstimatedKeys, b.EstimatedKeys) : -1;
    n.EstimatedCost = a.EstimatedCost >= 0 && b.EstimatedCost >= 0 ? a.EstimatedCost + b.EstimatedCost : -1;
  }
};

bool IsAnd(const TExpToken* n) { return n && n->Kind == tkBinary && n->Operator == opAnd; }

// The slots of a chain's conditions in evaluation order (left first).
void ChainSlots(TExpToken*& top, std::vector<TExpToken**>& out) {
  // The right slot is pushed first so that the left one is popped first: (a AND b) AND c gives a,
  // b, c. A slot is the address of a link, which lets the caller move conditions without
  // rebuilding the AND nodes.
  std::vector<TExpToken**> pending{&top};
  while (!pending.empty()) {
    TExpToken** slot = pending.back();
    pending.pop_back();
    if (IsAnd(*slot)) {
      pending.push_back(&(*slot)->Right);
      pending.push_back(&(*slot)->Left);
    } else {
      out.push_back(slot);
    }
  }
}

// Whether condition a is better than b (b keeps the place on a tie).
bool Better(int32_t costA, uint8_t levelA, int32_t costB, uint8_t levelB) {
  // Known costs outweigh levels: 200 is better than 900 whatever the levels are. If either cost is
  // unknown the higher level wins.
  if (costA >= 0 && costB >= 0) return costA < costB;
  return levelA > levelB;
}
bool Better(const TExpToken& a, const TExpToken& b) {
  return Better(a.EstimatedCost, a.OptimisationLevel, b.EstimatedCost, b.OptimisationLevel);
}

// The AND nodes of the chain, children before parents, get their levels from their sides again.
void RecombineChain(TExpToken* top) {
  // Needed once conditions have moved, because the parents, levels and estimates in the AND nodes
  // still describe their former sides.
  if (!IsAnd(top)) return;
  std::vector<TExpToken*> ands;
  std::vector<TExpToken*> pending{top};
  while (!pending.empty()) {
    TExpToken* n = pending.back();
    pending.pop_back();
    ands.push_back(n);
    if (IsAnd(n->Left)) pending.push_back(n->Left);
    if (IsAnd(n->Right)) pending.push_back(n->Right);
  }
  // Every AND was collected before the ones below it, so going backwards combines children first.
  for (size_t i = ands.size(); i-- > 0;) {
    TExpToken* n = ands[i];
    n->Left->Parent = n;
    n->Right->Parent = n;
    TAnalyser::Combine(*n);
  }
}

// Puts the best condition of the chain at `node` first and orders the rest below it.
void OrderChain(TExpToken* node, std::vector<TExpToken*>& conditions) {
  std::vector<TExpToken**> slots;
  ChainSlots(node->Left, slots);
  ChainSlots(node->Right, slots);
  size_t best = 0;
  for (size_t i = 1; i < slots.size(); ++i)
    if (Better(**slots[i], **slots[best])) best = i;
  // Only links are exchanged here; the AND nodes keep their shape until RecombineChain.
  if (best != 0) std::swap(*slots[0], *slots[best]);
  // Below the first place the rest of the chain is ordered the same way. The selection runs over
  // copies of what Better looks at, side by side in memory: a chain may hold thousands.
  struct TCondition {
    int32_t cost;
    uint8_t level;
    TExpToken* node;
  };
  const auto better = [](const TCondition& a, const TCondition& b) { return Better(a.cost, a.level, b.cost, b.level); };
  std::vector<TCondition> rest;
  for (size_t k = 1; k < slots.size(); ++k) {
    TExpToken* n = *slots[k];
    rest.push_back({n->EstimatedCost, n->OptimisationLevel, n});
  }
  // Costs 40, 10, 25 become 10, 25, 40: each pass brings the best remaining entry to place k.
  for (size_t k = 0; k + 1 < rest.size(); ++k) {
    size_t b = k;
    for (size_t i = k + 1; i < rest.size(); ++i)
      if (better(rest[i], rest[b])) b = i;
    if (b != k) std::swap(rest[k], rest[b]);
  }
  for (size_t k = 0; k < rest.size(); ++k) *slots[k + 1] = rest[k].node;
  RecombineChain(node);
  // What is collected goes onto the stack of OrderConjunctions, so that AND chains nested in an OR
  // or a NOT get their turn.
  for (TExpToken** s : slots) conditions.push_back(*s);
}

}  // namespace

bool HasColumnReference(const TExpToken* root) {
  std::vector<const TExpToken*> pending{root};
  while (!pending.empty()) {
    const TExpToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == tkColumn || n->Kind == tkSubSelect) return true;
    // These two read no column but depend on the cursor, so they must not be folded into a
    // constant by Operand.
    if (n->Kind == tkFunction && (n->Operator == fnLastAutoInc || n->Operator == fnIdentCurrent)) return true;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (const TExpToken* a : n->Args) pending.push_back(a);
  }
  return false;
}

TExpToken* CloneNodeTree(const TExpToken* root) {
  if (!root) return nullptr;
  // Each copy starts with the source's links and gets copies of its operands in their place.
  const auto copyOf = [](const TExpToken* from, TExpToken* parent) {
    TExpToken* to = AcquireToken();
    CopyToken(*from, *to);
    to->Parent = parent;
    return to;
  };
  // The stack holds copies whose operand links still point into the source; each link is replaced
  // by a copy in turn, without recursion.
  TExpToken* top = copyOf(root, nullptr);
  std::vector<TExpToken*> pending{top};
  while (!pending.empty()) {
    TExpToken* to = pending.back();
    pending.pop_back();
    if (to->Left) pending.push_back(to->Left = copyOf(to->Left, to));
    if (to->Right) pending.push_back(to->Right = copyOf(to->Right, to));
    for (TExpToken*& a : to->Args)
      if (a) pending.push_back(a = copyOf(a, to));
  }
  // The copy's root points to the source's parent, outside the copy, until the caller links it
  // elsewhere.
  top->Parent = root->Parent;
  return top;
}

void NormaliseFilterRoot(TExpToken* root) {
  // NOT (5 < x) becomes NOT (x > 5). Comparisons below AND or OR are not reached, and one with
  // columns on both sides stays as it is.
  TExpToken* n = root;
  while (n && n->Kind == tkUnary && n->Operator == opNot) n = n->Left;
  if (!n || n->Kind != tkBinary || !IsComparison(n->Operator)) return;
  if (HasColumnReference(n->Left) || !HasColumnReference(n->Right)) return;
  std::swap(n->Left, n->Right);
  n->Operator = Mirrored(n->Operator);
}

TExpToken* PrepareFilterTree(const TExpToken& tree, bool noPartialCompare, bool caseInsensitive, uint16_t sortId,
                             uint16_t languageId) {
  TPreparer p{noPartialCompare, caseInsensitive, sortId, languageId};
  TExpToken* out = p.Prepare(tree);
  out->Parent = nullptr;
  return out;
}

const TExpToken* IndexedColumn(const TExpToken& operand, bool caseInsensitive) {
  // Without the flag UPPER(column) gives null, since an index that keeps case is not ordered by
  // the upper-cased values.
  if (caseInsensitive) {
    if (IsUpperOfColumn(&operand)) return operand.Args[0];
    // A string comparison under the case option compares the column itself without case.
    return operand.Kind == tkColumn ? &operand : nullptr;
  }
  return operand.Kind == tkColumn ? &operand : nullptr;
}

uint8_t AnalyseFilterNode(TFilterIndexes& indexes, TExpToken& node, bool estimate, bool limit) {
  TAnalyser a{indexes, estimate, limit};
  return a.Analyse(node);
}

void OrderConjunctions(TExpToken* root) {
  // Chains inside OR, NOT, predicates and functions are ordered too; the walk keeps its own stack.
  std::vector<TExpToken*> pending{root};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (!node) continue;
    if (IsAnd(node)) {
      // Handles the chain as a whole, so the AND's own sides are not pushed here.
      OrderChain(node, pending);
      continue;
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (TExpToken* a : node->Args) pending.push_back(a);
  }
}

}  // namespace dorv
