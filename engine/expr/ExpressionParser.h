// TExpressionParser turns the text of a filter (or of an expression inside an SQL statement)
// into a tree of pooled TExpToken nodes. Every cursor owns one parser; it is used only by the
// thread working with that cursor. The parser owns its copy of the text; the tree it returns
// belongs to the caller, who releases it with FreeNodeTree.
//
// One parse: SetText(text), NextToken(), ParseExpression(flags). Every error raises the engine
// error ErrorCode with TableName, DatabaseName and a message that ends in ContextName; the
// partial tree is discarded and the parser may be used again with a new SetText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpToken.h"

namespace dorv {

struct TFunctionDef;

// Option bits passed down the whole parse (`ParseFlags`). A filter uses pfExtendedPredicates only.
using TParseFlags = uint8_t;
inline constexpr TParseFlags pfExtendedPredicates = 4;  // LIKE, BETWEEN, IN, IS NULL

// SQL-only flags, accepted without effect here: the parser honours them (its tests use them),
// but only an SQL statement would set them and this engine has none.
inline constexpr TParseFlags pfAggregates = 1;   // SUM, RUNSUM, AVG, MIN, MAX, COUNT
inline constexpr TParseFlags pfAllColumns = 2;   // `*`
inline constexpr TParseFlags pfParameters = 8;   // `?`
inline constexpr TParseFlags pfSubSelects = 16;  // IN (SELECT ...)

// Token classes (`LexClass`). A symbol's class is its own character code (always above 32).
enum TLexClass : uint8_t {
  lcEnd = 0,
  lcIdentifier = 1,
  lcBracketName = 2,
  lcSingleQuoted = 3,
  lcDoubleQuoted = 4,
  lcCharCode = 5,
  lcInteger = 6,
  lcFloat = 7,
};

inline constexpr size_t kMaxMessageLength = 255;

class TExpressionParser {
 public:
  // Parses the sub-select of IN (SELECT ...) for the SQL statement that owns the parser. It is
  // called with the current token on SELECT and must leave the current token on the token after
  // the sub-select (the closing parenthesis); the answer becomes the tkSubSelect node's SubQuery.
  using TSubSelectParser = std::function<void*(TExpressionParser& parser)>;

  explicit TExpressionParser(void* owner = nullptr) : Owner(owner) {}
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  void* Owner;                 // the cursor or SQL statement parsing through this parser
  uint16_t ErrorCode = 0;      // code of every raised parse error (10051 for filters)
  std::string DatabaseName;    // empty for filters
  std::string TableName;       // the cursor's table
  std::string ContextName;     // last words of every message ("filter expression")
  TSubSelectParser SubSelectParser;  // SQL only; without it sub-selects are refused
  std::vector<TExpToken*> Parameters;  // `?` nodes of the last parse, in order (not owned)

  // Drops any text held, stores a copy of text and puts the scanner at its start.
  void SetText(std::string_view text);
  // Scans the next token.
  void NextToken();
  // Parses one expression starting at the current token; the caller owns the root.
  TExpToken* ParseExpression(TParseFlags flags);
  // SetText, NextToken and ParseExpression in one call.
  TExpToken* Parse(std::string_view text, TParseFlags flags);
  // Parse for a text that must be one expression and nothing more (filters): text left over
  // after a complete expression raises "End of expression expected, instead found 'x' at line
  // L, column C in " + context, so that a typing error is not silently ignored.
  TExpToken* ParseWhole(std::string_view text, TParseFlags flags);

  // The current token: quoted strings and bracketed names without delimiters (a doubled quote
  // counts once), other tokens as written; empty at the end of the text.
  std::string TokenString() const;
  bool IsKeyword(std::string_view word) const;  // identifier equal to word in any case
  bool IsSymbol(char c) const;
  uint8_t LexClass() const { return class_; }
  int32_t TextLength() const { return textLength_; }  // length + 1; 0 when no text is held
  size_t TokenStart() const { return tokenStart_; }

  // Raises the parser's engine error with message cut to kMaxMessageLength characters.
  [[noreturn]] void RaiseError(const std::string& message) const;

 private:
  char At(size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
  void SkipBlanks();
  std::string Rest(size_t from) const;
  std::string Tail() const;  // "' in " + context
  std::string TokenTail() const { return TokenString() + Tail(); }

  TNodeTree NewNode(uint8_t kind, uint8_t op, std::string text) const;
  TNodeTree ParseExpr(TParseFlags flags);
  TNodeTree ParseConjunction(TParseFlags flags);
  TNodeTree ParseNegation(TParseFlags flags);
  TNodeTree ParsePredicate(TParseFlags flags);
  TNodeTree ParseSum(TParseFlags flags);
  TNodeTree ParseTerm(TParseFlags flags);
  TNodeTree ParseSigned(TParseFlags flags);
  TNodeTree ParsePrimary(TParseFlags flags);
  TNodeTree ParseIdentifier(TParseFlags flags);
  TNodeTree ParseNameReference(std::string name, TParseFlags flags);
  TNodeTree ParseFunction(const TFunctionDef& function, TParseFlags flags);
  TNodeTree ParseAggregate(uint8_t code, std::string_view upperName, TParseFlags flags);
  TNodeTree ParseNumber();
  TNodeTree ParseCharCode();
  TNodeTree ParseStringConstant(TParseFlags flags);
  TNodeTree ParseCurrentMoment(uint8_t type);
  void ParseInList(TExpToken& node, bool negated, TParseFlags flags);
  void ParseDataType(TExpToken& cast);
  // Moves past the expected token, or raises a + b + c + the token and the tail. The message is
  // built only on failure: these run for every well-formed call too.
  void Expect(char symbol, std::string_view a, std::string_view b = {}, std::string_view c = {});

  std::string text_;  // owned copy; scanning stops at the first NUL
  int32_t textLength_ = 0;
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  size_t tokenEnd_ = 0;
  uint8_t class_ = lcEnd;
  int depth_ = 0;  // nesting of primaries in the current parse
};

}  // namespace dorv
