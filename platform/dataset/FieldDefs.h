#pragma once
// Field and index definitions of a dataset: what a table's fields and indexes are, apart from any
// open dataset. CreateTable reads them; an open dataset makes its default fields from them. The
// lists own their definitions and are used by their dataset's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/FieldTypes.h"

namespace dorv {

struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
  int FieldNo = 0;     // 1-based position in the table
  int Precision = 0;   // digits of BCD values
};

class TFieldDefs {
 public:
  TFieldDefs() = default;
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  void Clear();
  // Appended with the next field number.
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  int Count() const { return int(items_.size()); }
  bool Empty() const { return items_.empty(); }
  TFieldDef& operator[](int i) { return *items_.at(size_t(i)); }
  const TFieldDef& operator[](int i) const { return *items_.at(size_t(i)); }
  // Case-insensitive; -1 when absent.
  int IndexOf(const std::string& name) const;
  // Raises "Field 'name' not found" when absent.
  const TFieldDef& Find(const std::string& name) const;

  // Set by whoever filled the list from its source; cleared by every change.
  bool Updated = false;
  // Called after every change of the list.
  std::function<void()> OnChange;

 private:
  void Changed();
  std::vector<std::unique_ptr<TFieldDef>> items_;
};

struct TIndexDef {
  std::string Name;
  std::string Fields;  // field names separated by ';'
  TIndexOptions Options;
};

class TIndexDefs {
 public:
  TIndexDefs() = default;
  TIndexDefs(const TIndexDefs&) = delete;
  TIndexDefs& operator=(const TIndexDefs&) = delete;

  void Clear();
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options);
  int Count() const { return int(items_.size()); }
  bool Empty() const { return items_.empty(); }
  TIndexDef& operator[](int i) { return *items_.at(size_t(i)); }
  const TIndexDef& operator[](int i) const { return *items_.at(size_t(i)); }
  int IndexOf(const std::string& name) const;
  // Raises "Index 'name' not found" when absent.
  const TIndexDef& Find(const std::string& name) const;
  // The first index whose fields begin with the given ';'-separated list (compared
  // case-insensitively, field by field), preferring the primary index; null when none.
  const TIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive) const;

  bool Updated = false;
  std::function<void()> OnChange;

 private:
  void Changed();
  std::vector<std::unique_ptr<TIndexDef>> items_;
};

// The names of a ';'-separated field list, trimmed, empty names left out.
std::vector<std::string> SplitFieldNames(const std::string& fields);
// Case-insensitive comparison of names (ASCII letters).
bool SameFieldName(const std::string& a, const std::string& b);

}  // namespace dorv
