// Filter texts from outside, taken all the way a cursor takes them before it builds a bitmap:
// parse with the filter options, type check against a fixed table that has a column of every
// type, and evaluate the checked tree on a few fixed records (all NULL, ordinary values, extreme
// values), with and without a table language. Only engine errors may escape; a checked tree
// evaluates the same way twice, and every text result is NUL-terminated inside its buffer.
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/expr/ColumnResolver.h"
#include "engine/expr/Evaluator.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/expr/TypeChecker.h"
#include "engine/expr/ValueConversion.h"

namespace {

using namespace dorv;

struct TColumn {
  const char* Name;
  uint8_t Type;
  uint8_t SubType;
  int32_t Size;
  uint8_t Scale;
};

// One column of every type and sub type a table can hold.
constexpr TColumn kColumns[] = {
    {"Name", ExpType::String, 0, 21, 0},
    {"Code", ExpType::String, 0, 2, 0},
    {"Qty", ExpType::Integer, 0, kIntegerValueSize, 0},
    {"Id", ExpType::Integer, ExpSubType::AutoInc, kIntegerValueSize, 0},
    {"Small", ExpType::SmallInt, 0, 2, 0},
    {"W", ExpType::Word, 0, 2, 0},
    {"Big", ExpType::LargeInt, 0, kLargeIntValueSize, 0},
    {"Price", ExpType::Float, 0, kFloatValueSize, 0},
    {"Cash", ExpType::Float, ExpSubType::Money, kFloatValueSize, 0},
    {"Amount", ExpType::Bcd, 0, kBcdValueSize, 2},
    {"Whole", ExpType::Bcd, 0, kBcdValueSize, 0},
    {"Born", ExpType::Date, 0, kDateValueSize, 0},
    {"At", ExpType::Time, 0, kTimeValueSize, 0},
    {"Stamp", ExpType::TimeStamp, 0, kTimeStampValueSize, 0},
    {"Flag", ExpType::Boolean, 0, kBooleanValueSize, 0},
    {"Notes", ExpType::Blob, ExpSubType::Memo, 0, 0},
    {"Raw", ExpType::Bytes, 0, 4, 0},
    {"Pic", ExpType::Blob, ExpSubType::Graphic, 0, 0},
    {"Bin", ExpType::Blob, ExpSubType::Binary, 0, 0},
};
constexpr size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

// A record holds the value image of each field number; a missing field is NULL.
using TRecord = std::map<uint16_t, std::string>;

class TFixedTable : public TColumnResolver, public TRecordSource {
 public:
  TFixedTable() {
    records_.emplace_back();  // every field NULL
    records_.push_back(Make({"Smith", "A", "42", "7", "-3", "65535", "9000000000", "3.25", "19.99", "12.34",
                             "-5", "2004-01-01", "12:30:15.250", "2003-01-31 23:59:59", "TRUE",
                             "The red car, the red cars; don't stop. 1.5 Smith's house", "ab", "\x01\x02",
                             "\xff"}));
    records_.push_back(Make({"", "", "-2147483648", "2147483647", "-32768", "0", "-9223372036854775808",
                             "-1e308", "0", "-99999999999999.99", "922337203685477", "1-01-01", "00:00",
                             "9999-12-31 00:00", "FALSE", std::string(5000, 'x') + " *** %_ ' \"",
                             "", "", ""}));
    records_.push_back(Make({"\xe4\xf6\xfc\xdf \xc9tude", "z", "0", "1", "32767", "1", "9223372036854775807",
                             "1e-310", "-0.01", "0.01", "0", "1899-12-30", "23:59:59.999",
                             "1899-12-30 12:00", "FALSE", "", "\xff\xff\xff\xff", "\x89PNG", "x"}));
  }

  bool FindColumn(std::string_view name, TColumnInfo& info) const override {
    for (size_t i = 0; i < kColumnCount; ++i) {
      const char* n = kColumns[i].Name;
      if (std::strlen(n) == name.size() && strncasecmp(n, name.data(), name.size()) == 0) {
        info.FieldNumber = static_cast<uint16_t>(i + 1);
        info.DataType = kColumns[i].Type;
        info.SubType = kColumns[i].SubType;
        info.ValueSize = kColumns[i].Size;
        info.Scale = kColumns[i].Scale;
        return true;
      }
    }
    return false;
  }

  void ColumnValue(const uint8_t* record, TExpToken& node) override {
    const TRecord& values = *reinterpret_cast<const TRecord*>(record);
    const auto it = values.find(node.FieldNumber);
    if (it == values.end()) {
      // A NULL field's bytes in a record are zeros.
      node.IsNull = 1;
      if (node.ValueSize > 0) {
        node.SetValueSize(node.ValueSize);
        std::memset(node.Value.get(), 0, static_cast<size_t>(node.ValueSize));
      }
      return;
    }
    node.IsNull = 0;
    const int32_t size = static_cast<int32_t>(it->second.size());
    node.SetValueSize(std::max(size, node.ValueSize));
    if (size > 0) std::memcpy(node.Value.get(), it->second.data(), it->second.size());
  }

  const TextIndexSettings& TextSettings() override { return settings_; }

  void ColumnText(const uint8_t* record, const TExpToken& column, std::string& text) override {
    const TRecord& values = *reinterpret_cast<const TRecord*>(record);
    const auto it = values.find(column.FieldNumber);
    text.clear();
    if (it != values.end()) text.assign(it->second.c_str());
  }

  const std::vector<TRecord>& Records() const { return records_; }

 private:
  // Value images from texts in the formats CAST reads; BLOBs hold the bytes (memos NUL-terminated).
  static TRecord Make(const std::vector<std::string>& texts) {
    if (texts.size() != kColumnCount) abort();
    TRecord r;
    for (size_t i = 0; i < kColumnCount; ++i) {
      const TColumn& c = kColumns[i];
      const uint16_t field = static_cast<uint16_t>(i + 1);
      if (c.Type == ExpType::Blob) {
        r[field] = texts[i] + (c.SubType == ExpSubType::Memo ? std::string(1, '\0') : std::string());
        continue;
      }
      if (c.Type == ExpType::Bytes) {
        std::string bytes = texts[i];
        bytes.resize(static_cast<size_t>(c.Size), '\0');
        r[field] = bytes;
        continue;
      }
      TExpToken src;
      src.DataType = ExpType::String;
      src.SetStringValue(texts[i]);
      TExpToken dst;
      dst.DataType = c.Type;
      dst.SubType = c.SubType;
      dst.ValueSize = c.Size;
      dst.Scale = c.Scale;
      if (texts[i].empty() && c.Type == ExpType::String) {
        r[field] = std::string(static_cast<size_t>(c.Size), '\0');  // an empty, not NULL, string
        continue;
      }
      if (!ConvertValue(src, dst)) abort();  // the fixture's own texts must convert
      std::string image(reinterpret_cast<const char*>(dst.Value.get()), static_cast<size_t>(dst.ValueSize));
      if (c.Type == ExpType::String) image.resize(static_cast<size_t>(c.Size), '\0');
      r[field] = image;
    }
    return r;
  }

  std::vector<TRecord> records_;
  TextIndexSettings settings_;
};

TCheckOptions FilterOptions() {
  TCheckOptions o;
  o.ErrorCode = DORV_INVALIDFILTER;
  o.TableName = "Fuzz";
  o.ContextName = "filter expression";
  o.StringsAsColumns = true;
  o.WrapBooleans = true;
  return o;
}

// The value of a result in a comparable form, checking that a text result ends inside its buffer.
std::string Fingerprint(const TExpToken& v) {
  if (v.IsNull) return "NULL";
  if (v.ValueSize < 0 || v.ValueSize > v.ValueCapacity) abort();
  if (IsText(v) && v.ValueSize > 0 && !std::memchr(v.Value.get(), 0, static_cast<size_t>(v.ValueCapacity))) {
    abort();
  }
  return std::to_string(v.DataType) + ":" + ValueText(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFixedTable table;
  // DORV_FUZZ_SHOW=1 prints what happens to each input, for reading a reproducer.
  static const bool show = std::getenv("DORV_FUZZ_SHOW") != nullptr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  TExpressionParser parser;
  parser.ErrorCode = DORV_INVALIDFILTER;
  parser.TableName = "Fuzz";
  parser.ContextName = "filter expression";
  TNodeTree tree;
  try {
    tree.reset(parser.Parse(text, pfExtendedPredicates));
    TExpToken* root = tree.release();
    try {
      CheckTypes(FilterOptions(), &table, nullptr, root);
    } catch (...) {
      FreeNodeTree(root);
      throw;
    }
    tree.reset(root);
  } catch (const EDorvEngineError& e) {
    if (show) std::fprintf(stderr, "refused: %u %s\n", e.ErrorCode, e.Message.c_str());
    if (e.ErrorCode != DORV_INVALIDFILTER) abort();
    return 0;
  }
  if (show && tree) std::fprintf(stderr, "checked: %s\n", DumpNodeTree(tree.get()).c_str());
  if (!tree) abort();

  static constexpr uint16_t kLanguages[] = {0, 1031};
  for (uint16_t language : kLanguages) {
    TExpressionEvaluator evaluator(&table, 0, language);
    for (const TRecord& record : table.Records()) {
      const auto* buffer = reinterpret_cast<const uint8_t*>(&record);
      std::string first;
      std::string second;
      try {
        TExpToken* v = evaluator.Evaluate(*tree, buffer);
        // A value has the type type checking gave its node.
        if (!v->IsNull && v->DataType != tree->DataType) {
          std::fprintf(stderr, "filter_eval_fuzz: value of type %u for a node of type %u\n", v->DataType,
                       tree->DataType);
          abort();
        }
        first = Fingerprint(*v);
        ReleaseToken(v);
        v = evaluator.Evaluate(*tree, buffer);
        second = Fingerprint(*v);
        ReleaseToken(v);
      } catch (const EDorvEngineError& e) {
        if (show) std::fprintf(stderr, "evaluation refused: %u %s\n", e.ErrorCode, e.Message.c_str());
        continue;  // evaluation may refuse, never with anything but an engine error
      }
      if (show) std::fprintf(stderr, "language %u: %.200s\n", language, first.c_str());
      if (first != second) {
        std::fprintf(stderr, "filter_eval_fuzz: language %u: first %s, then %s\n", language, first.c_str(),
                     second.c_str());
        abort();
      }
    }
  }
  return 0;
}
