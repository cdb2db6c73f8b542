/*
 * Prepares a filter expression on a table's cursor and prints the resulting tree with the level
 * and estimates the analysis left in each node. The tree does not name the index behind a
 * condition, so IndexUsed works it out through a TFilterIndexes on the same cursor. Preparation,
 * index choice and printing all run under one read bracket.
 */
#include "tools/dorvdb/ExplainCommand.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/cursor/FilterAnalysis.h"
#include "engine/cursor/FilterIndexes.h"
#include "tools/dorvdb/TableCursor.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/TextEncoding.h"

namespace dorv::tools {

namespace {

const char* KindName(uint8_t kind) {
  switch (kind) {
    case tkUnary: return "unary";
    case tkBinary: return "binary";
    case tkStringCompare: return "string-compare";
    case tkColumn: return "column";
    case tkConstant: return "constant";
    case tkSubSelect: return "sub-select";
    case tkFunction: return "function";
    case tkPredicate: return "predicate";
    default: return "node";
  }
}

// Relies on the comparison operators being numbered in one unbroken run from opEqual to
// opLessEqual; an operator added between them would count as a comparison.
bool IsComparisonOperator(uint8_t op) { return op >= opEqual && op <= opLessEqual; }

// The index a level-2 condition is served by, or empty.
std::string IndexUsed(TFilterIndexes& indexes, const TExpToken& n) {
  if (n.OptimisationLevel != kLevelIndex) return {};
  const TExpToken* tested = nullptr;
  if ((n.Kind == tkBinary && IsComparisonOperator(n.Operator)) || n.Kind == tkStringCompare) {
    // A full-text search is answered from the word index and not from a column's index, so its
    // name is fixed and the column lookup is skipped.
    if (n.Left && n.Left->Kind == tkFunction && n.Left->Operator == fnTextSearch) return "Sys Text";
    tested = n.Left;
  } else if (n.Kind == tkPredicate && !n.Args.empty()) {
    // A predicate keeps the operand it tests as its first argument, not in Left.
    tested = n.Args[0];
  }
  if (!tested) return {};
  const TExpToken* column = IndexedColumn(*tested, n.CaseInsensitive != 0);
  if (!column) return {};
  const int index = indexes.ChooseIndexForColumn(column->FieldNumber, n.CaseInsensitive != 0, false);
  if (index < 0) return {};
  const std::string& name = indexes.Order(index).name;
  // The primary index has no name of its own, so an empty name is shown as "primary".
  return name.empty() ? "primary" : name;
}

// Writes the tree one node a line, operands indented below their node. Long chains make deep
// trees: the walk keeps its own stack, and the indentation stops growing at kMaxIndent levels.
void WriteTree(std::ostream& out, TFilterIndexes& indexes, const TTextEncoding& encoding, const TExpToken& root) {
  constexpr size_t kMaxIndent = 64;
  std::vector<std::pair<const TExpToken*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    // Copied by value: pop_back destroys the element, and the pushes below may move the vector's
    // storage.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    const TExpToken& n = *node;
    out << std::string(std::min(depth, kMaxIndent) * 2, ' ') << KindName(n.Kind) << " '" << encoding.Out(n.Text)
        << "' level " << int(n.OptimisationLevel) << " keys ";
    // A negative estimate means that the analysis made none.
    if (n.EstimatedKeys >= 0) out << n.EstimatedKeys; else out << '-';
    out << " cost ";
    if (n.EstimatedCost >= 0) out << n.EstimatedCost; else out << '-';
    const std::string index = IndexUsed(indexes, n);
    if (!index.empty()) out << " index " << index;
    out << '\n';
    // The last node pushed is printed first, so operands go on in reverse. For a node with Left,
    // Right and arguments a and b the pushes are b, a, Right, Left, and the lines come out as
    // Left, Right, a, b, each followed by its own subtree.
    for (size_t i = n.Args.size(); i-- > 0;)
      if (n.Args[i]) pending.push_back({n.Args[i], depth + 1});
    if (n.Right) pending.push_back({n.Right, depth + 1});
    if (n.Left) pending.push_back({n.Left, depth + 1});
  }
}

}  // namespace

int RunExplainCommand(const ExplainCommandOptions& options, std::ostream& out) {
  const TTextEncoding encoding = TTextEncoding::Named(options.Encoding, options.Replace);
  TTableCursor tc(options.Table, false, true);
  // The analysis reads the indexes: one consistent state for the estimates and the choices.
  TReadBracket read(tc.Table());
  TFilter* filter = tc.AddFilter(encoding.In(options.Expression), options.CaseInsensitive, options.NoPartialCompare);
  // The tree is written to a buffer first, so an error during the walk leaves no half-printed tree
  // on the output.
  std::ostringstream text;
  TFilterIndexes indexes(tc.Cursor());
  // A filter without a tree prints nothing and still ends with status 0.
  if (filter->Tree()) WriteTree(text, indexes, encoding, *filter->Tree());
  out << text.str();
  return 0;
}

// --- the command's options ----------------------------------------------------------------

TCommandRun AddExplainCommand(CLI::App& shell) {
  auto o = std::make_shared<ExplainCommandOptions>();
  CLI::App* c = shell.add_subcommand("explain", "Print how a filter expression is prepared and served");
  AddTableArgument(c, o->Table);
  c->add_option("EXPR", o->Expression, "Filter expression")->required();
  AddFilterFlags(c, o->CaseInsensitive, o->NoPartialCompare);
  AddEncodingOptions(c, o->Encoding, o->Replace);
  return [o](const TCommandStreams& s) { return RunExplainCommand(*o, s.out); };
}

}  // namespace dorv::tools
