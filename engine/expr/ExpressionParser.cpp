/*
 * Turns the text of a SQL-like expression into a tree of TExpToken nodes by recursive descent.
 * NextToken classifies one token at a time into class_, tokenStart_ and tokenEnd_, and the grammar
 * methods share that single current token: a method starts on the first token of its construct and
 * leaves the first token after it. Precedence follows the call chain, from OR down through AND,
 * NOT, predicates, sums, products and signs to primaries. Partial trees are owned by TNodeTree
 * until released into a parent node, so an error thrown midway discards them. SetText and
 * NextToken must run before ParseExpression.
 */
#include "engine/expr/ExpressionParser.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "engine/expr/Functions.h"

namespace dorv {

namespace {

// Primaries nest through parentheses and function arguments; a cap keeps hostile texts from
// exhausting the stack of a request thread.
constexpr int kMaxNestingDepth = 256;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes 128 to 254 count as letters, so names written in a non-ASCII encoding stay one token; 255
// does not. The parameter is unsigned because a plain char may be negative and would fail these
// ranges.
bool IsIdentifierStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

bool IsIdentifierPart(unsigned char c) {
  return IsIdentifierStart(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}

// Only a to z are folded, independent of the locale. Bytes from 128 up come back unchanged, so
// non-ASCII letters in names match only byte for byte.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

template <typename T>
void PutLittleEndian(uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type makes the right shift fill with zeros for negative values too.
  // The bytes come out in the same order on any host: the int32_t 258 is stored as 2, 1, 0, 0.
  U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(bits & 0xFF);
    bits = static_cast<U>(bits >> 8);
  }
}

void PutDouble(uint8_t* out, double value) {
  uint64_t bits;
  // memcpy takes the bit pattern of the double; a pointer cast would break the aliasing rules.
  std::memcpy(&bits, &value, sizeof bits);
  PutLittleEndian(out, bits);
}

// How the words after CAST ... AS take arguments.
enum class TTypeArgs { None, PrecisionScale, Length, Blob };

// One row per type keyword: the type and subtype it puts on the CAST node, and which argument form
// ParseDataType reads after it.
struct TDataTypeWord {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
  TTypeArgs Args;
};

// ParseDataType compares these names with the upper-cased token, so a new entry must be written in
// upper case. Several words share one type: DECIMAL and NUMERIC both give Bcd, and LONGVARCHAR is
// a memo blob, not a String.
constexpr TDataTypeWord kDataTypes[] = {
    {"SMALLINT", ExpType::SmallInt, ExpSubType::None, TTypeArgs::None},
    {"WORD", ExpType::Word, ExpSubType::None, TTypeArgs::None},
    {"INTEGER", ExpType::Integer, ExpSubType::None, TTypeArgs::None},
    {"INT", ExpType::Integer, ExpSubType::None, TTypeArgs::None},
    {"LARGEINT", ExpType::LargeInt, ExpSubType::None, TTypeArgs::None},
    {"AUTOINC", ExpType::Integer, ExpSubType::AutoInc, TTypeArgs::None},
    {"DECIMAL", ExpType::Bcd, ExpSubType::None, TTypeArgs::PrecisionScale},
    {"NUMERIC", ExpType::Bcd, ExpSubType::None, TTypeArgs::PrecisionScale},
    {"FLOAT", ExpType::Float, ExpSubType::None, TTypeArgs::PrecisionScale},
    {"MONEY", ExpType::Float, ExpSubType::Money, TTypeArgs::None},
    {"CHARACTER", ExpType::String, ExpSubType::None, TTypeArgs::Length},
    {"CHAR", ExpType::String, ExpSubType::None, TTypeArgs::Length},
    {"VARCHAR", ExpType::String, ExpSubType::None, TTypeArgs::Length},
    {"BYTES", ExpType::Bytes, ExpSubType::None, TTypeArgs::Length},
    {"VARBYTES", ExpType::Bytes, ExpSubType::None, TTypeArgs::Length},
    {"BINARY", ExpType::Bytes, ExpSubType::None, TTypeArgs::Length},
    {"VARBINARY", ExpType::Bytes, ExpSubType::None, TTypeArgs::Length},
    {"DATE", ExpType::Date, ExpSubType::None, TTypeArgs::None},
    {"TIME", ExpType::Time, ExpSubType::None, TTypeArgs::None},
    {"TIMESTAMP", ExpType::TimeStamp, ExpSubType::None, TTypeArgs::None},
    {"BOOLEAN", ExpType::Boolean, ExpSubType::None, TTypeArgs::None},
    {"BOOL", ExpType::Boolean, ExpSubType::None, TTypeArgs::None},
    {"BIT", ExpType::Boolean, ExpSubType::None, TTypeArgs::None},
    {"BLOB", ExpType::Blob, ExpSubType::Binary, TTypeArgs::Blob},
    {"LONGVARBINARY", ExpType::Blob, ExpSubType::Binary, TTypeArgs::None},
    {"LONGVARCHAR", ExpType::Blob, ExpSubType::Memo, TTypeArgs::None},
    {"MEMO", ExpType::Blob, ExpSubType::Memo, TTypeArgs::None},
    {"GRAPHIC", ExpType::Blob, ExpSubType::Graphic, TTypeArgs::None},
};

// The local date (day number, day 1 = 1 January of year 1) and time of day in milliseconds.
void CurrentLocalMoment(int32_t& day, int32_t& milliseconds) {
  using namespace std::chrono;
  // Date and time both come from this one clock reading, so they agree with each other even when
  // the call falls around midnight.
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millisPart =
      duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // tm counts years from 1900 and months from 0, hence the two corrections.
  day = DayNumberFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                 static_cast<int32_t>(millisPart < 0 ? 0 : millisPart);
}

// Counts the nesting of primaries for the lifetime of one ParsePrimary call.
class TDepthGuard {
 public:
  explicit TDepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~TDepthGuard() { --depth_; }
  // A copy would decrement the shared counter a second time, so copying is ruled out.
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

// ---- Scanner -------------------------------------------------------------------------------

void TExpressionParser::SetText(std::string_view text) {
  // The parser keeps its own copy, so the caller's buffer need not outlive this call.
  text_.assign(text.data(), text.size());
  textLength_ = static_cast<int32_t>(text.size()) + 1;
  pos_ = 0;
  tokenStart_ = 0;
  tokenEnd_ = 0;
  // No token has been read yet. The caller has to run NextToken before any grammar method, as
  // Parse does; otherwise the text looks empty.
  class_ = lcEnd;
  depth_ = 0;
  // The pointers refer to nodes of trees built from the previous text and say nothing about the
  // new one.
  Parameters.clear();
}

// Returns the text from the given position up to the next zero byte, for error messages about a
// quote or bracket that is not closed.
std::string TExpressionParser::Rest(size_t from) const {
  size_t end = from;
  while (At(end) != '\0') ++end;
  return text_.substr(from, end - from);
}

// Begins with the quote that closes the quoted fragment opened by the caller's message.
std::string TExpressionParser::Tail() const { return "' in " + ContextName; }

// Skips bytes 1 to 32 and block comments in any mixture. Zero is not a blank, which lets NextToken
// see the end of the text.
void TExpressionParser::SkipBlanks() {
  for (;;) {
    const auto c = static_cast<unsigned char>(At(pos_));
    if (c >= 1 && c <= 32) {
      ++pos_;
      continue;
    }
    if (c == '/' && At(pos_ + 1) == '*') {
      size_t p = pos_ + 2;
      for (;;) {
        const char d = At(p);
        if (d == '\0') RaiseError("Missing ending comment slash and asterisk in " + ContextName);
        // The first asterisk and slash end the comment, so comments do not nest.
        if (d == '*' && At(p + 1) == '/') break;
        ++p;
      }
      pos_ = p + 2;
      continue;
    }
    return;
  }
}

// Reads the token at pos_ and records its class and its range from tokenStart_ up to, but not
// including, tokenEnd_. Quotes and brackets stay inside the range; TokenString strips them. At the
// end of the text pos_ does not move, so further calls keep giving lcEnd.
void TExpressionParser::NextToken() {
  SkipBlanks();
  tokenStart_ = pos_;
  const auto c = static_cast<unsigned char>(At(pos_));
  if (c == 0) {
    class_ = lcEnd;
  } else if (IsIdentifierStart(c)) {
    class_ = lcIdentifier;
    ++pos_;
    while (IsIdentifierPart(static_cast<unsigned char>(At(pos_)))) ++pos_;
  } else if (c == '[') {
    size_t p = pos_ + 1;
    while (At(p) != '\0' && At(p) != ']') ++p;
    if (At(p) == '\0') RaiseError("Missing right bracket after '" + Rest(pos_ + 1) + Tail());
    class_ = lcBracketName;
    pos_ = p + 1;
  } else if (c == '\'' || c == '"') {
    const char quote = static_cast<char>(c);
    size_t p = pos_ + 1;
    for (;;) {
      const char d = At(p);
      if (d == '\0') {
        RaiseError(std::string(quote == '\'' ? "Missing single quote after '"
                                             : "Missing double quote after '") +
                   Rest(pos_ + 1) + Tail());
      }
      if (d == quote) {
        // A doubled quote is part of the string and only a single one ends it. The other kind of
        // quote needs no doubling: "it's" is one token.
        if (At(p + 1) != quote) break;
        p += 2;
        continue;
      }
      ++p;
    }
    class_ = quote == '\'' ? lcSingleQuoted : lcDoubleQuoted;
    pos_ = p + 1;
  } else if (c == '#') {
    // Digits are optional here. A bare # still becomes an lcCharCode token and is rejected with a
    // range message in ParseCharCode.
    class_ = lcCharCode;
    ++pos_;
    while (IsDigit(static_cast<unsigned char>(At(pos_)))) ++pos_;
  } else if (IsDigit(c) || (c == '.' && IsDigit(static_cast<unsigned char>(At(pos_ + 1))))) {
    class_ = IsDigit(c) ? lcInteger : lcFloat;
    ++pos_;
    // The scan is loose on purpose of speed of classing only in shape: digits, dots and E are
    // taken in any order, so 1.2.3 is one lcFloat token. ParseNumber then rejects what does not
    // convert as a whole.
    for (;;) {
      const char d = At(pos_);
      if (IsDigit(static_cast<unsigned char>(d))) {
        ++pos_;
      } else if (d == '.' || d == 'E' || d == 'e') {
        class_ = lcFloat;
        ++pos_;
      } else if ((d == '+' || d == '-') && (At(pos_ - 1) == 'E' || At(pos_ - 1) == 'e')) {
        ++pos_;
      } else {
        break;
      }
    }
  } else {
    // Any other byte is its own class. Two-character operators are therefore two tokens, which
    // ParsePredicate and ParseSum put together.
    class_ = c;
    ++pos_;
  }
  tokenEnd_ = pos_;
}

// Gives the token's content without brackets or outer quotes and with doubled quotes reduced to
// one: 'it''s' becomes it's. It reads the current token, so callers take the string before they
// call NextToken.
std::string TExpressionParser::TokenString() const {
  switch (class_) {
    case lcEnd:
      return std::string();
    case lcBracketName:
      return text_.substr(tokenStart_ + 1, tokenEnd_ - tokenStart_ - 2);
    case lcSingleQuoted:
    case lcDoubleQuoted: {
      const char quote = text_[tokenStart_];
      std::string out;
      out.reserve(tokenEnd_ - tokenStart_);
      for (size_t p = tokenStart_ + 1; p + 1 < tokenEnd_; ++p) {
        out += text_[p];
        if (text_[p] == quote) ++p;  // the second of a doubled quote
      }
      return out;
    }
    default:
      return text_.substr(tokenStart_, tokenEnd_ - tokenStart_);
  }
}

// Only an unquoted identifier can be a keyword. [OR] or 'OR' stays a name or a string.
bool TExpressionParser::IsKeyword(std::string_view word) const {
  return class_ == lcIdentifier &&
         EqualsNoCase(std::string_view(text_).substr(tokenStart_, tokenEnd_ - tokenStart_), word);
}

bool TExpressionParser::IsSymbol(char c) const {
  // class_ holds either a token class or a character code. The comparison with lcFloat keeps a
  // character whose code equals a token class from matching.
  return class_ == static_cast<unsigned char>(c) && class_ > lcFloat;
}

// Callers rely on control not coming back from here; ParsePrimary, for one, ends with this call
// and has no return after it. The message is cut to kMaxMessageLength bytes before it is raised.
void TExpressionParser::RaiseError(const std::string& message) const {
  const std::string_view cut =
      std::string_view(message).substr(0, std::min(message.size(), kMaxMessageLength));
  RaiseEngineError(ErrorCode, {.database = DatabaseName, .table = TableName, .message = cut});
}

// Requires the given symbol as the current token and moves past it. The three pieces are joined
// only on failure, which lets callers put a function or type name in the middle without building a
// string each time.
void TExpressionParser::Expect(char symbol, std::string_view a, std::string_view b,
                               std::string_view c) {
  if (!IsSymbol(symbol)) RaiseError(std::string(a).append(b).append(c) + TokenTail());
  NextToken();
}

// ---- Grammar -------------------------------------------------------------------------------

TExpToken* TExpressionParser::ParseExpression(TParseFlags flags) {
  try {
    // The caller receives a raw pointer and becomes the owner of the whole tree.
    return ParseExpr(flags).release();
  } catch (...) {
    Parameters.clear();  // their nodes went with the discarded tree
    throw;
  }
}

// Stops after one expression and leaves the token behind it current, so trailing text is not an
// error here. ParseWhole adds that check.
TExpToken* TExpressionParser::Parse(std::string_view text, TParseFlags flags) {
  SetText(text);
  NextToken();
  return ParseExpression(flags);
}

TExpToken* TExpressionParser::ParseWhole(std::string_view text, TParseFlags flags) {
  // Holding the tree here means it is freed when the trailing-token error below is thrown.
  TNodeTree root(Parse(text, flags));
  if (class_ != lcEnd) {
    // Lines and columns count from 1; a column counts bytes.
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t p = 0; p < tokenStart_; ++p) {
      if (text_[p] == '\n') {
        ++line;
        lineStart = p + 1;
      }
    }
    // The tree is about to be discarded, and Parameters points into it.
    Parameters.clear();
    RaiseError("End of expression expected, instead found '" + TokenString() + "' at line " + std::to_string(line) +
               ", column " + std::to_string(tokenStart_ - lineStart + 1) + " in " + ContextName);
  }
  return root.release();
}

// Fills in only kind, operator and text. Callers pass 0 as the operator for nodes without one and
// set DataType themselves where it is known at this stage.
TNodeTree TExpressionParser::NewNode(uint8_t kind, uint8_t op, std::string text) const {
  TNodeTree node(AcquireToken());
  node->Kind = kind;
  node->Operator = op;
  node->Text = std::move(text);
  return node;
}

TNodeTree TExpressionParser::ParseExpr(TParseFlags flags) {
  TNodeTree left = ParseConjunction(flags);
  while (IsKeyword("OR")) {
    TNodeTree node = NewNode(tkBinary, opOr, TokenString());
    node->DataType = ExpType::Boolean;
    // The left operand moves into the new node before the right one is parsed. If that throws, the
    // node still owns it and both are freed.
    node->Left = left.release();
    NextToken();
    node->Right = ParseConjunction(flags).release();
    // The finished node becomes the next left operand, so a OR b OR c is built as (a OR b) OR c.
    left = std::move(node);
  }
  return left;
}

// AND binds tighter than OR because ParseExpr takes its operands from here: a OR b AND c becomes a
// OR (b AND c).
TNodeTree TExpressionParser::ParseConjunction(TParseFlags flags) {
  TNodeTree left = ParseNegation(flags);
  while (IsKeyword("AND")) {
    TNodeTree node = NewNode(tkBinary, opAnd, TokenString());
    node->DataType = ExpType::Boolean;
    node->Left = left.release();
    NextToken();
    node->Right = ParseNegation(flags).release();
    left = std::move(node);
  }
  return left;
}

// NOT covers a whole predicate, so NOT a = b means NOT (a = b). The form a NOT LIKE b is read by
// ParsePredicate instead.
TNodeTree TExpressionParser::ParseNegation(TParseFlags flags) {
  if (!IsKeyword("NOT")) return ParsePredicate(flags);
  TNodeTree node = NewNode(tkUnary, opNot, TokenString());
  node->DataType = ExpType::Boolean;
  NextToken();
  // NOT NOT x is NOT (NOT x).
  node->Left = ParseNegation(flags).release();
  return node;
}

// Reads one sum and at most one comparison or predicate after it. These do not chain: in a = b = c
// the second = is left for the caller, and ParseWhole reports it.
TNodeTree TExpressionParser::ParsePredicate(TParseFlags flags) {
  TNodeTree left = ParseSum(flags);

  // Zero stands for "no comparison found", so none of the comparison operator codes may be 0.
  uint8_t comparison = 0;
  const char* comparisonText = nullptr;
  if (IsSymbol('=')) {
    comparison = opEqual;
    comparisonText = "=";
    NextToken();
  } else if (IsSymbol('<')) {
    // The next character is a separate token, so "< >" with a blank between is accepted just like
    // "<>".
    NextToken();
    if (IsSymbol('>')) {
      comparison = opNotEqual;
      comparisonText = "< >";
      NextToken();
    } else if (IsSymbol('=')) {
      comparison = opLessEqual;
      comparisonText = "< =";
      NextToken();
    } else {
      comparison = opLess;
      comparisonText = "<";
    }
  } else if (IsSymbol('>')) {
    NextToken();
    if (IsSymbol('=')) {
      comparison = opGreaterEqual;
      comparisonText = "> =";
      NextToken();
    } else {
      comparison = opGreater;
      comparisonText = ">";
    }
  }
  if (comparison != 0) {
    TNodeTree node = NewNode(tkBinary, comparison, comparisonText);
    node->DataType = ExpType::Boolean;
    node->Left = left.release();
    node->Right = ParseSum(flags).release();
    return node;
  }

  // Checked after the keyword is recognised, so plain comparisons work without the flag while the
  // extended forms raise their own message.
  const auto requireExtended = [&] {
    if ((flags & pfExtendedPredicates) == 0) {
      RaiseError("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in " +
                 ContextName);
    }
  };

  if (IsKeyword("IS")) {
    requireExtended();
    std::string text = TokenString();
    NextToken();
    // IS NULL has no operator of its own. It becomes an equality, or an inequality for IS NOT
    // NULL, whose right side is a constant with IsNull set; the node text keeps the words as they
    // were typed.
    uint8_t op = opEqual;
    if (IsKeyword("NOT")) {
      text += ' ';
      text += TokenString();
      op = opNotEqual;
      NextToken();
    }
    if (!IsKeyword("NULL")) {
      RaiseError("Unknown or unexpected symbol '" + TokenString() + "' found in " + ContextName);
    }
    const std::string nullText = TokenString();
    text += ' ';
    text += nullText;
    NextToken();
    TNodeTree node = NewNode(tkBinary, op, std::move(text));
    node->DataType = ExpType::Boolean;
    node->Left = left.release();
    TNodeTree null = NewNode(tkConstant, 0, nullText);
    null->IsNull = 1;
    node->Right = null.release();
    return node;
  }

  std::string text;
  bool negated = false;
  if (IsKeyword("NOT")) {
    text = TokenString();
    text += ' ';
    negated = true;
    NextToken();
    // A NOT after an operand is valid only before these three words. Checking here means negated
    // is false whenever the method reaches its final return.
    if (!IsKeyword("BETWEEN") && !IsKeyword("LIKE") && !IsKeyword("IN")) {
      RaiseError("Unknown or unexpected symbol '" + TokenTail());
    }
  }

  if (IsKeyword("BETWEEN")) {
    requireExtended();
    text += TokenString();
    NextToken();
    TNodeTree node = NewNode(tkPredicate, negated ? prNotBetween : prBetween, std::move(text));
    node->DataType = ExpType::Boolean;
    node->Args.push_back(left.release());
    // The bounds are sums, not full expressions, so the AND between them is left for this method.
    // In a BETWEEN 1 AND 5 AND b the arguments are a, 1 and 5, and the second AND goes to
    // ParseConjunction.
    node->Args.push_back(ParseSum(flags).release());
    if (!IsKeyword("AND")) {
      RaiseError(std::string(negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                                     : "Expected AND operator in BETWEEN operator, instead found '") +
                 TokenTail());
    }
    NextToken();
    node->Args.push_back(ParseSum(flags).release());
    return node;
  }
  if (IsKeyword("LIKE")) {
    requireExtended();
    text += TokenString();
    NextToken();
    TNodeTree node = NewNode(tkPredicate, negated ? prNotLike : prLike, std::move(text));
    node->DataType = ExpType::Boolean;
    node->Args.push_back(left.release());
    node->Args.push_back(ParseSum(flags).release());
    return node;
  }
  if (IsKeyword("IN")) {
    requireExtended();
    text += TokenString();
    NextToken();
    TNodeTree node = NewNode(tkPredicate, negated ? prNotIn : prIn, std::move(text));
    node->DataType = ExpType::Boolean;
    node->Args.push_back(left.release());
    ParseInList(*node, negated, flags);
    return node;
  }
  return left;
}

// Adds to a node whose first argument is already the tested value. Either one sub-select or the
// listed values follow; an empty list fails because ParseSum finds no operand at the closing
// parenthesis.
void TExpressionParser::ParseInList(TExpToken& node, bool negated, TParseFlags flags) {
  const std::string_view op = negated ? "NOT IN" : "IN";
  Expect('(', "Expected left parentheses for ", op, " operator, instead found '");
  if (IsKeyword("SELECT")) {
    if ((flags & pfSubSelects) == 0 || !SubSelectParser) {
      RaiseError("Sub-select queries are not allowed in " + ContextName);
    }
    // Replaces the operator set by ParsePredicate, so that a sub-select can be told from a value
    // list.
    node.Operator = negated ? prNotInSelect : prInSelect;
    TNodeTree sub = NewNode(tkSubSelect, 0, TokenString());
    TExpToken* subNode = sub.get();
    // The node is attached before the callback runs, so it belongs to the tree if the callback
    // throws. subNode stays usable because only ownership moves.
    node.Args.push_back(sub.release());
    // The callback starts with SELECT still the current token and works on this same scanner. It
    // has to leave the closing parenthesis as the current token.
    subNode->SubQuery = SubSelectParser(*this);
    Expect(')', "Expected right parentheses for ", op, " operator, instead found '");
    return;
  }
  node.Args.push_back(ParseSum(flags).release());
  while (IsSymbol(',')) {
    NextToken();
    node.Args.push_back(ParseSum(flags).release());
  }
  Expect(')', "Expected right parentheses after ", op, " operator, instead found '");
}

// Builds left to right: 10 - 3 - 2 is (10 - 3) - 2. No data type is set on the result here.
TNodeTree TExpressionParser::ParseSum(TParseFlags flags) {
  TNodeTree left = ParseTerm(flags);
  for (;;) {
    uint8_t op;
    const char* text;
    if (IsSymbol('+')) {
      op = opAdd;
      text = "+";
    } else if (IsSymbol('-')) {
      op = opSubtract;
      text = "-";
    } else if (IsSymbol('|')) {
      NextToken();
      if (!IsSymbol('|')) {
        RaiseError(
            "Second concatenation symbol '|' expected after first concatentation symbol, "
            "instead found '" +
            TokenTail());
      }
      // Concatenation shares opAdd with the plus sign; only the node text, "||" or "+", tells them
      // apart.
      op = opAdd;
      text = "||";
    } else {
      return left;
    }
    NextToken();
    TNodeTree node = NewNode(tkBinary, op, text);
    node->Left = left.release();
    node->Right = ParseTerm(flags).release();
    left = std::move(node);
  }
}

TNodeTree TExpressionParser::ParseTerm(TParseFlags flags) {
  TNodeTree left = ParseSigned(flags);
  while (IsSymbol('*') || IsSymbol('/')) {
    TNodeTree node = NewNode(tkBinary, IsSymbol('*') ? opMultiply : opDivide, TokenString());
    NextToken();
    node->Left = left.release();
    node->Right = ParseSigned(flags).release();
    left = std::move(node);
  }
  return left;
}

// Takes a single sign, so - -5 is an error unless parentheses are used: -(-5). The sign binds
// tighter than multiplication, which makes -a * b the same as (-a) * b.
TNodeTree TExpressionParser::ParseSigned(TParseFlags flags) {
  if (!IsSymbol('+') && !IsSymbol('-')) return ParsePrimary(flags);
  TNodeTree node = NewNode(tkUnary, IsSymbol('-') ? opNegate : opPlusSign, TokenString());
  NextToken();
  node->Left = ParsePrimary(flags).release();
  // The type is that of the unsigned operand. -2147483648 is LargeInt, because 2147483648 alone
  // does not fit 32 bits.
  node->DataType = node->Left->DataType;
  return node;
}

TNodeTree TExpressionParser::ParsePrimary(TParseFlags flags) {
  // The guard must exist before the check below, so that the count is restored when the error is
  // thrown. It is also restored on every return.
  TDepthGuard depth(depth_);
  // Each parenthesis counts, and so does the operand inside: ((x)) reaches depth 3. Depth 256
  // still passes and 257 raises.
  if (depth_ > kMaxNestingDepth) {
    RaiseError("Expression nested too deeply at '" + TokenTail());
  }
  switch (class_) {
    case lcIdentifier:
      return ParseIdentifier(flags);
    case lcBracketName: {
      std::string name = TokenString();
      NextToken();
      return ParseNameReference(std::move(name), flags);
    }
    case lcSingleQuoted:
    case lcDoubleQuoted:
      return ParseStringConstant(flags);
    case lcCharCode:
      return ParseCharCode();
    case lcInteger:
    case lcFloat:
      return ParseNumber();
    default:
      break;
  }
  if (IsSymbol('(')) {
    NextToken();
    TNodeTree inner = ParseExpr(flags);
    Expect(')', "Right parentheses expected, instead found '");
    return inner;
  }
  // An asterisk is "all columns" only where an operand is expected; after an operand ParseTerm has
  // already taken it as multiplication.
  if (IsSymbol('*')) {
    if ((flags & pfAllColumns) == 0) {
      RaiseError("* (all columns) symbol is not allowed in " + ContextName);
    }
    TNodeTree node = NewNode(tkColumn, 0, TokenString());
    node->ColumnName = node->Text;
    NextToken();
    return node;
  }
  if (IsSymbol('?')) {
    if ((flags & pfParameters) == 0) RaiseError("Parameters are not allowed in " + ContextName);
    TNodeTree node = NewNode(tkConstant, 0, "?");
    node->IsParameter = 1;
    // Stores a pointer without ownership; the node belongs to the tree. Placeholders are added in
    // the order they are read from the text.
    Parameters.push_back(node.get());
    NextToken();
    return node;
  }
  RaiseError("Unknown or unexpected symbol '" + TokenString() + "' found in " + ContextName);
}

// The order of the tests decides what a bare word means. Names of non-aggregate functions come
// first and must be followed by a parenthesis, so a column with such a name has to be written in
// brackets. Whatever matches nothing is a column or correlation name.
TNodeTree TExpressionParser::ParseIdentifier(TParseFlags flags) {
  std::string name = TokenString();
  const std::string upper = ToUpperAscii(name);

  const TFunctionDef* function = FindFunction(upper);
  if (function != nullptr && !function->Aggregate) return ParseFunction(*function, flags);
  if (upper == "TRUE" || upper == "FALSE") {
    TNodeTree node = NewNode(tkConstant, 0, std::move(name));
    node->DataType = ExpType::Boolean;
    node->SetValueSize(kBooleanValueSize);
    PutLittleEndian<uint16_t>(node->Value.get(), upper == "TRUE" ? 1 : 0);
    NextToken();
    return node;
  }
  if (upper == "NULL") {
    TNodeTree node = NewNode(tkConstant, 0, std::move(name));
    node->IsNull = 1;
    NextToken();
    return node;
  }
  if (upper == "CURRENT_DATE") return ParseCurrentMoment(ExpType::Date);
  if (upper == "CURRENT_TIME") return ParseCurrentMoment(ExpType::Time);
  if (upper == "CURRENT_TIMESTAMP") return ParseCurrentMoment(ExpType::TimeStamp);
  if (function != nullptr) {  // an aggregate
    if ((flags & pfAggregates) == 0) {
      RaiseError("Aggregate functions are not allowed in " + ContextName);
    }
    return ParseAggregate(function->Code, upper, flags);
  }
  NextToken();
  // A parenthesis after a word that FindFunction did not find is reported as an unknown function,
  // which is clearer than an error about the parenthesis.
  if (IsSymbol('(')) {
    RaiseError("Unknown or unexpected function '" + name + "' found in " + ContextName);
  }
  return ParseNameReference(std::move(name), flags);
}

// The current token follows a name; `.` makes the name a correlation name (SQL).
TNodeTree TExpressionParser::ParseNameReference(std::string name, TParseFlags flags) {
  if (!IsSymbol('.')) {
    TNodeTree node = NewNode(tkColumn, 0, name);
    node->ColumnName = std::move(name);
    return node;
  }
  NextToken();
  std::string column;
  // Quoted text after the dot is a column name, not a string constant.
  if (class_ == lcIdentifier || class_ == lcBracketName || class_ == lcSingleQuoted ||
      class_ == lcDoubleQuoted) {
    column = TokenString();
  } else if (IsSymbol('*')) {
    if ((flags & pfAllColumns) == 0) {
      RaiseError("* (all columns) symbol is not allowed in " + ContextName);
    }
    column = TokenString();
  } else {
    RaiseError("Unknown or unexpected symbol '" + TokenString() + "' found in " + ContextName);
  }
  NextToken();
  // The text joins both parts before they are moved out in the next two lines, so this order
  // matters.
  TNodeTree node = NewNode(tkColumn, 0, name + "." + column);
  node->ColumnName = std::move(column);
  node->CorrelationName = std::move(name);
  return node;
}

TNodeTree TExpressionParser::ParseStringConstant(TParseFlags flags) {
  std::string text = TokenString();
  NextToken();
  // A quoted text followed by a dot is a correlation name, as in "T"."C". Without the dot it is a
  // string constant, whichever quote was used.
  if (IsSymbol('.')) return ParseNameReference(std::move(text), flags);
  TNodeTree node = NewNode(tkConstant, 0, text);
  node->DataType = ExpType::String;
  node->SetStringValue(text);
  if (text.empty()) node->IsNull = 1;  // '' and "" are the NULL string
  return node;
}

TNodeTree TExpressionParser::ParseCharCode() {
  const std::string text = TokenString();
  std::string_view digits = std::string_view(text).substr(1);
  // Codes of more than three significant digits are not converted and keep this value, so they
  // fail the range check below as well.
  unsigned code = 256;  // no digits at all is out of range too
  if (!digits.empty()) {
    const size_t first = digits.find_first_not_of('0');
    // Leading zeros are dropped before the length test, with one digit kept if all are zeros.
    // #0065 becomes 65, and #000 becomes 0.
    digits = first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
    if (digits.size() <= 3) std::from_chars(digits.data(), digits.data() + digits.size(), code);
  }
  if (code > 255) {
    RaiseError("Character constants (#) must be within the range of 0 to 255 in " + ContextName);
  }
  TNodeTree node = NewNode(tkConstant, 0, text);
  node->DataType = ExpType::String;
  node->SetValueSize(2);
  node->Value[0] = static_cast<uint8_t>(code);
  // A zero byte follows the character, so the value takes two bytes.
  node->Value[1] = 0;
  NextToken();
  return node;
}

// Picks the narrowest type that holds the constant: Integer, then LargeInt, then Float. 2147483648
// becomes LargeInt and 9223372036854775808 becomes Float, while anything with a dot or an exponent
// is Float from the start.
TNodeTree TExpressionParser::ParseNumber() {
  const std::string text = TokenString();
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto invalid = [&]() {
    RaiseError("Constant '" + text + "' is not a valid number  in " + ContextName);
  };

  TNodeTree node = NewNode(tkConstant, 0, text);
  if (class_ == lcInteger) {
    int32_t i32 = 0;
    auto r32 = std::from_chars(first, last, i32);
    if (r32.ec == std::errc() && r32.ptr == last) {
      node->DataType = ExpType::Integer;
      node->SetValueSize(kIntegerValueSize);
      PutLittleEndian(node->Value.get(), i32);
      NextToken();
      return node;
    }
    int64_t i64 = 0;
    auto r64 = std::from_chars(first, last, i64);
    if (r64.ec == std::errc() && r64.ptr == last) {
      node->DataType = ExpType::LargeInt;
      node->SetValueSize(kLargeIntValueSize);
      PutLittleEndian(node->Value.get(), i64);
      NextToken();
      return node;
    }
  }
  double value = 0;
  auto rd = std::from_chars(first, last, value);
  // The whole token has to convert. 1.2.3 stops at the second dot and 5E stops before the E, so
  // both are rejected, as is 1E999, which exceeds the range of double.
  if (rd.ec != std::errc() || rd.ptr != last || !std::isfinite(value)) invalid();
  node->DataType = ExpType::Float;
  node->SetValueSize(kFloatValueSize);
  PutDouble(node->Value.get(), value);
  NextToken();
  return node;
}

// The clock is read while parsing and the result is stored as a constant, so evaluating the tree
// later gives the moment of parsing. An empty pair of parentheses may follow the name.
TNodeTree TExpressionParser::ParseCurrentMoment(uint8_t type) {
  const std::string text = TokenString();
  const std::string upper = ToUpperAscii(text);
  TNodeTree node = NewNode(tkConstant, 0, text);
  int32_t day = 0;
  int32_t millis = 0;
  CurrentLocalMoment(day, millis);
  node->DataType = type;
  if (type == ExpType::Date) {
    node->SetValueSize(kDateValueSize);
    PutLittleEndian(node->Value.get(), day);
  } else if (type == ExpType::Time) {
    node->SetValueSize(kTimeValueSize);
    PutLittleEndian(node->Value.get(), millis);
  } else {
    node->SetValueSize(kTimeStampValueSize);
    PutDouble(node->Value.get(), TimestampFrom(day, millis));
  }
  NextToken();
  if (IsSymbol('(')) {
    NextToken();
    Expect(')', "Right parentheses expected after first ", upper,
           " function parentheses, instead found '");
  }
  return node;
}

TNodeTree TExpressionParser::ParseAggregate(uint8_t code, std::string_view upperName,
                                            TParseFlags flags) {
  const std::string name(upperName);
  TNodeTree node = NewNode(tkFunction, code, TokenString());
  NextToken();
  Expect('(', "Left parentheses expected after aggregate function '", name,
                  "', instead found '");
  // Reads exactly one argument, a sum. A lone asterisk is accepted here only if the flags include
  // pfAllColumns, which ParsePrimary checks.
  node->Args.push_back(ParseSum(flags).release());
  Expect(')', "Right parentheses expected after aggregate ", name,
                  " function argument, instead found '");
  return node;
}

// Follows the steps of function.Syntax in order, so a function's grammar lives in its table entry
// and not here. Argument steps append to Args, and keyword steps only check and skip a token.
TNodeTree TExpressionParser::ParseFunction(const TFunctionDef& function, TParseFlags flags) {
  const std::string name(function.Name);
  TNodeTree node = NewNode(tkFunction, function.Code, TokenString());
  NextToken();
  Expect('(', "Left parentheses expected after ", name, " keyword, instead found '");

  const auto arg = [&](TNodeTree parsed) { node->Args.push_back(parsed.release()); };
  for (const TSyntaxStep& step : function.Syntax) {
    switch (step.Kind) {
      case TSyntaxStepKind::kSum: arg(ParseSum(flags)); break;
      // A primary ends before any operator, so a compound argument such as a + b needs its own
      // parentheses here.
      case TSyntaxStepKind::kPrimary: arg(ParsePrimary(flags)); break;
      // Adding the flag allows LIKE, BETWEEN, IN and IS NULL inside this argument even where the
      // surrounding expression may not use them.
      case TSyntaxStepKind::kExpression: arg(ParseExpr(flags | pfExtendedPredicates)); break;
      case TSyntaxStepKind::kKeyword:
        if (!IsKeyword(step.Word)) {
          RaiseError(std::string(step.Word) + " keyword expected after " + std::string(step.Ordinal) + " " + name +
                     " function argument, instead found '" + TokenTail());
        }
        NextToken();
        break;
      case TSyntaxStepKind::kKeywordOrComma:
        if (!IsKeyword(step.Word) && !IsSymbol(',')) {
          RaiseError(std::string(step.Word) + " keyword or comma expected after " + std::string(step.Ordinal) + " " +
                     name + " function argument, instead found '" + TokenTail());
        }
        NextToken();
        break;
      case TSyntaxStepKind::kOptionalSum:
      case TSyntaxStepKind::kOptionalPrimary:
        // If the keyword is absent nothing is added, not even a placeholder, so the size of Args
        // shows whether the optional argument was given.
        if (IsKeyword(step.Word)) {
          NextToken();
          arg(step.Kind == TSyntaxStepKind::kOptionalSum ? ParseSum(flags) : ParsePrimary(flags));
        }
        break;
      case TSyntaxStepKind::kMoreSums:
        while (IsSymbol(',')) {
          NextToken();
          arg(ParseSum(flags));
        }
        break;
      case TSyntaxStepKind::kPart: {
        const TFunctionPart* part = nullptr;
        for (const TFunctionPart& p : function.Parts) {
          if (IsKeyword(p.Word)) {
            part = &p;
            break;
          }
        }
        if (part == nullptr) {
          // "A, B, or C keyword expected after NAME keyword"
          std::string words;
          for (size_t i = 0; i < function.Parts.size(); ++i) {
            if (i > 0) words += i + 1 == function.Parts.size() ? ", or " : ", ";
            words += function.Parts[i].Word;
          }
          RaiseError(words + " keyword expected after " + name + " keyword, instead found '" + TokenTail());
        }
        // The code of the chosen part replaces the function's own code, which NewNode had set.
        node->Operator = part->Code;
        NextToken();
        break;
      }
      case TSyntaxStepKind::kDataType: ParseDataType(*node); break;
    }
  }
  // The cases differ only in the wording of the error; each requires the closing parenthesis.
  switch (function.Closing) {
    case TClosing::kArgument:
      Expect(')', "Right parentheses expected after ", name, " function argument, instead found '");
      break;
    case TClosing::kArguments:
      Expect(')', "Right parentheses expected after ", name, " function arguments, instead found '");
      break;
    case TClosing::kCoalesce:
      Expect(')', "Expected right parentheses after COALESCE expression arguments, instead found '");
      break;
  }
  return node;
}

// The current token is the word after AS. The target type goes on the CAST node itself; type
// arguments become its second and third arguments.
void TExpressionParser::ParseDataType(TExpToken& cast) {
  const TDataTypeWord* found = nullptr;
  if (class_ == lcIdentifier) {
    const std::string upper = ToUpperAscii(TokenString());
    for (const TDataTypeWord& w : kDataTypes) {
      if (upper == w.Name) {
        found = &w;
        break;
      }
    }
  }
  if (found == nullptr) RaiseError("SQL data type keyword expected, instead found '" + TokenTail());
  const std::string word(found->Name);
  cast.DataType = found->Type;
  cast.SubType = found->SubType;
  NextToken();

  const auto typeArg = [&] {
    // Flags of 0 keep parameters, aggregates, all-columns and sub-selects out of type arguments.
    TNodeTree parsed = ParsePrimary(0);
    cast.Args.push_back(parsed.release());
  };
  switch (found->Args) {
    case TTypeArgs::None:
      break;
    case TTypeArgs::PrecisionScale:
      // Precision and scale are optional. DECIMAL adds nothing, DECIMAL(10) adds one argument and
      // DECIMAL(10, 2) adds two, after the value being cast.
      if (!IsSymbol('(')) break;
      NextToken();
      typeArg();
      if (IsSymbol(')')) {
        NextToken();
        break;
      }
      Expect(',', "Comma expected after first ", word, " argument, instead found '");
      typeArg();
      Expect(')', "Right parentheses expected after ", word, " data type arguments, instead found '");
      break;
    case TTypeArgs::Length:
      // Here the length is required: CHAR without parentheses is an error.
      Expect('(', "Left parentheses expected after ", word, " data type, instead found '");
      typeArg();
      Expect(')', "Right parentheses expected after ", word,
                      " data type arguments, instead found '");
      break;
    case TTypeArgs::Blob:
      // A plain BLOB keeps the Binary subtype from the table; with parentheses both arguments are
      // required.
      if (!IsSymbol('(')) break;
      cast.SubType = ExpSubType::None;  // decided from the blob type argument
      NextToken();
      typeArg();
      Expect(',', "Comma expected after first BLOB argument, instead found '");
      typeArg();
      Expect(')', "Right parentheses expected after BLOB data type arguments, instead found '");
      break;
  }
}

}  // namespace dorv
