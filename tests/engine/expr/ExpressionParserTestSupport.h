// Shared set-up of the parser tests: a parser configured the way a cursor configures it for a
// filter, and helpers that answer a tree dump or the message of the raised error.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"
#include "engine/expr/ExpressionParser.h"

namespace dorv::testing {

inline constexpr TParseFlags kFilterFlags = pfExtendedPredicates;
inline constexpr TParseFlags kSqlFlags =
    pfAggregates | pfAllColumns | pfExtendedPredicates | pfParameters | pfSubSelects;

inline void ConfigureForFilter(TExpressionParser& parser) {
  parser.ErrorCode = DORV_INVALIDFILTER;
  parser.TableName = "T";
  parser.ContextName = "filter expression";
}

// Dump of the tree, or "error: <message>" when the parse fails.
inline std::string ParseDump(TExpressionParser& parser, std::string_view text, TParseFlags flags) {
  try {
    TNodeTree tree(parser.Parse(text, flags));
    return DumpNodeTree(tree.get());
  } catch (const EDorvEngineError& e) {
    return "error: " + e.ErrorMessage;
  }
}

inline std::string FilterDump(std::string_view text) {
  TExpressionParser parser;
  ConfigureForFilter(parser);
  return ParseDump(parser, text, kFilterFlags);
}

}  // namespace dorv::testing
