// A small table for expression tests: named columns of every type, records held as value
// images per field, and the resolver and record source a cursor would supply.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"
#include "engine/expr/ColumnResolver.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/expr/TypeChecker.h"
#include "engine/expr/ValueConversion.h"

namespace dorv::testing {

struct TFakeColumn {
  std::string Name;
  TColumnInfo Info;
};

// One record: the value image of each field number, or none for NULL.
struct TFakeRecord {
  // The strings hold raw bytes, zeros included, so their size counts and not the first NUL.
  std::map<uint16_t, std::string> Values;
};

// Serves both halves of a test: type checking looks columns up by name through FindColumn, and
// evaluation fetches values by the field number found there. Record pointers arrive as bytes but
// must be addresses of TFakeRecord objects, since ColumnValue and ColumnText cast them back.
class TFakeTable : public TColumnResolver, public TRecordSource {
 public:
  // Field numbers follow the order of these calls, Name being 1, so a column put in the middle
  // renumbers those after it.
  TFakeTable() {
    Add("Name", ExpType::String, 0, 21);
    Add("Code", ExpType::String, 0, 11);
    Add("A", ExpType::String, 0, 11);
    Add("B", ExpType::String, 0, 11);
    Add("Qty", ExpType::Integer, 0, 4);
    Add("Small", ExpType::SmallInt, 0, 2);
    Add("W", ExpType::Word, 0, 2);
    Add("Big", ExpType::LargeInt, 0, 8);
    Add("Price", ExpType::Float, 0, 8);
    Add("Cash", ExpType::Float, ExpSubType::Money, 8);
    Add("Amount", ExpType::Bcd, 0, kBcdValueSize, 2);
    Add("Born", ExpType::Date, 0, 4);
    Add("At", ExpType::Time, 0, 4);
    Add("Stamp", ExpType::TimeStamp, 0, 8);
    Add("Flag", ExpType::Boolean, 0, 2);
    // Size 0 because a blob has no fixed length; ColumnValue goes by the length of the stored
    // image.
    Add("Notes", ExpType::Blob, ExpSubType::Memo, 0);
    Add("Raw", ExpType::Bytes, 0, 4);
    Add("Pic", ExpType::Blob, ExpSubType::Graphic, 0);
  }

  // Ignores case and leaves info untouched when no column has the name.
  bool FindColumn(std::string_view name, TColumnInfo& info) const override {
    for (const TFakeColumn& c : columns_) {
      // The lengths are compared first because strncasecmp looks at name.size() characters only:
      // without that test "N" would find Name. A string_view also need not end in a zero.
      if (c.Name.size() == name.size() && strncasecmp(c.Name.data(), name.data(), name.size()) == 0) {
        info = c.Info;
        return true;
      }
    }
    return false;
  }

  void ColumnValue(const uint8_t* record, TExpToken& node) override {
    const auto& values = reinterpret_cast<const TFakeRecord*>(record)->Values;
    const auto it = values.find(node.FieldNumber);
    if (it == values.end()) {
      // Only the flag is set, so Value and ValueSize may still be those of an earlier record;
      // IsNull has to be read first.
      node.IsNull = 1;
      return;
    }
    // Cleared explicitly, since the same node may have been NULL for the record before.
    node.IsNull = 0;
    // Asks for the larger of the image and the size the node has: a 4-byte memo image in a node of
    // size 0 needs 4, while a short image in a node of size 21 keeps 21.
    node.SetValueSize(std::max<int32_t>(static_cast<int32_t>(it->second.size()), node.ValueSize));
    std::memcpy(node.Value.get(), it->second.data(), it->second.size());
  }

  const TextIndexSettings& TextSettings() override { return settings_; }

  void ColumnText(const uint8_t* record, const TExpToken& column, std::string& text) override {
    const auto& values = reinterpret_cast<const TFakeRecord*>(record)->Values;
    const auto it = values.find(column.FieldNumber);
    // Emptied before the lookup, so a NULL field gives an empty text and not the caller's previous
    // one.
    text.clear();
    // Going through c_str ends the text at the first zero, which leaves out the terminator and any
    // padding in the image.
    if (it != values.end()) text.assign(it->second.c_str());
  }

  // Sets a field from a text in the formats CAST reads.
  void Set(TFakeRecord& r, std::string_view column, std::optional<std::string_view> text) const {
    TColumnInfo info;
    EXPECT_TRUE(FindColumn(column, info)) << column;
    if (!text) {
      // A missing entry is what ColumnValue reports as NULL.
      r.Values.erase(info.FieldNumber);
      return;
    }
    TExpToken src;
    src.DataType = ExpType::String;
    src.SetStringValue(*text);
    // Described like the column, so that ConvertValue produces the column's type, size and scale
    // from the text.
    TExpToken dst;
    dst.DataType = info.DataType;
    dst.SubType = info.SubType;
    dst.ValueSize = info.ValueSize;
    dst.Scale = info.Scale;
    // Blobs bypass the conversion: the text is stored as it is with a closing zero, so "abc" takes
    // 4 bytes.
    if (info.DataType == ExpType::Blob) {
      r.Values[info.FieldNumber] = std::string(*text) + '\0';
      return;
    }
    EXPECT_TRUE(ConvertValue(src, dst)) << column << " " << *text;
    r.Values[info.FieldNumber] =
        std::string(reinterpret_cast<const char*>(dst.Value.get()), static_cast<size_t>(dst.ValueSize));
  }

 private:
  void Add(std::string name, uint8_t type, uint8_t subType, int32_t size, uint8_t scale = 0) {
    TFakeColumn c;
    c.Name = std::move(name);
    // Taken before the push_back below, so the first column gets 1 and the numbers have no gaps.
    c.Info.FieldNumber = static_cast<uint16_t>(columns_.size() + 1);
    c.Info.DataType = type;
    c.Info.SubType = subType;
    c.Info.ValueSize = size;
    c.Info.Scale = scale;
    columns_.push_back(std::move(c));
  }

  std::vector<TFakeColumn> columns_;
  TextIndexSettings settings_;
};

// The error code, table name and context name repeat those CheckedFilter gives the parser; keep
// both in step so that parse and check errors carry the same details.
inline TCheckOptions FilterOptions() {
  TCheckOptions o;
  o.ErrorCode = DORV_INVALIDFILTER;
  o.TableName = "T";
  o.ContextName = "filter expression";
  o.StringsAsColumns = true;
  o.WrapBooleans = true;
  return o;
}

// Parses and checks a filter the way a cursor does; the caller owns the tree.
inline TNodeTree CheckedFilter(TFakeTable& table, std::string_view text) {
  TExpressionParser parser;
  parser.ErrorCode = DORV_INVALIDFILTER;
  parser.TableName = "T";
  parser.ContextName = "filter expression";
  // Stands outside the try because a failed parse hands over no root to free.
  TExpToken* root = parser.Parse(text, pfExtendedPredicates);
  try {
    CheckTypes(FilterOptions(), &table, nullptr, root);
  } catch (...) {
    // Until the return wraps it in a TNodeTree, root is a plain pointer, so an error in the check
    // has to free it here before passing on.
    FreeNodeTree(root);
    throw;
  }
  return TNodeTree(root);
}

// The message of the error a filter raises while parsing or checking, or "ok".
inline std::string CheckMessage(TFakeTable& table, std::string_view text) {
  try {
    // The returned tree is a temporary and is freed at once; only the error matters.
    CheckedFilter(table, text);
    return "ok";
  } catch (const EDorvEngineError& e) {
    return e.ErrorMessage;
  }
}

// The value of an expression for a record as text ("NULL" for NULL), or "error: <message>".
inline std::string EvalText(TFakeTable& table, std::string_view text, const TFakeRecord& record,
                            uint16_t languageId = 0) {
  try {
    // Named so that the nodes live until the result has been turned into text.
    TNodeTree tree = CheckedFilter(table, text);
    TExpressionEvaluator evaluator(&table, 0, languageId);
    // ColumnValue and ColumnText cast this address back to a TFakeRecord.
    TExpToken* v = evaluator.Evaluate(*tree, reinterpret_cast<const uint8_t*>(&record));
    // The text is made before ReleaseToken, after which v must not be read.
    std::string out = v->IsNull ? "NULL" : ValueText(*v);
    ReleaseToken(v);
    return out;
  } catch (const EDorvEngineError& e) {
    return "error: " + e.ErrorMessage;
  }
}

}  // namespace dorv::testing
