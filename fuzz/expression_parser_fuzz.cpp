// Filter and SQL expression texts from outside: every parse either gives a tree or raises the
// parser's engine error, under every combination of parse options. A failed parse leaves the
// parser usable, and a successful one is repeatable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/base/EngineError.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"

namespace {

using namespace dorv;

// Stands in for the SQL statement's sub-select parser: skips to the parenthesis that closes the
// sub-select, as the real one leaves the scanner there.
void* SkipSubSelect(TExpressionParser& parser) {
  static int subQuery;
  int depth = 0;
  while (parser.LexClass() != lcEnd) {
    if (parser.IsSymbol('(')) ++depth;
    if (parser.IsSymbol(')') && depth-- == 0) break;
    parser.NextToken();
  }
  return &subQuery;
}

// The tree of one parse in text form, or the engine error's code and message.
std::string ParseOnce(TExpressionParser& parser, std::string_view text, TParseFlags flags, bool& parsed) {
  parsed = false;
  try {
    TNodeTree root(parser.Parse(text, flags));
    if (!root) abort();  // a parse that raises nothing gives a tree
    parsed = true;
    if (!(flags & pfParameters) && !parser.Parameters.empty()) abort();
    return DumpNodeTree(root.get());
  } catch (const EDorvEngineError& e) {
    if (e.ErrorCode != parser.ErrorCode) abort();
    return std::to_string(e.ErrorCode) + " " + e.Message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TExpressionParser parser;
  parser.ErrorCode = DORV_INVALIDFILTER;
  parser.TableName = "Fuzz";
  parser.ContextName = "filter expression";
  parser.SubSelectParser = SkipSubSelect;

  static constexpr TParseFlags kFlagSets[] = {
      0, pfAggregates, pfAllColumns, pfExtendedPredicates, pfParameters, pfSubSelects,
      pfAggregates | pfAllColumns | pfExtendedPredicates | pfParameters | pfSubSelects};
  for (TParseFlags flags : kFlagSets) {
    bool parsed = false;
    const std::string first = ParseOnce(parser, text, flags, parsed);
    bool again = false;
    if (ParseOnce(parser, text, flags, again) != first || again != parsed) abort();
    // Whatever happened before, the same parser still parses a plain filter.
    bool plain = false;
    ParseOnce(parser, "id = 1", flags, plain);
    if (!plain) abort();
  }
  return 0;
}
