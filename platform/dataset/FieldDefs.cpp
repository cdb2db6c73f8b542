/*
 * Keeps ordered lists of field and index definitions and finds entries by name without regard to
 * case. A change to a list goes through its Changed, which clears Updated and notifies the owner;
 * for fields, that makes TDataSet read the definitions again. Index search builds on the same name
 * comparison and on the splitting of semicolon lists.
 */
#include "platform/dataset/FieldDefs.h"

#include <strings.h>

#include "platform/dataset/DatabaseError.h"

namespace dorv {

bool SameFieldName(const std::string& a, const std::string& b) {
  // Equal lengths are checked first, so the comparison cannot run past the shorter name.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Trims blanks and tabs and drops empty parts: " Id; ;Name" gives "Id" and "Name". After the last
// part start becomes size + 1, which ends the loop.
std::vector<std::string> SplitFieldNames(const std::string& fields) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string::npos) end = fields.size();
    std::string name = fields.substr(start, end - start);
    const size_t first = name.find_first_not_of(" \t");
    const size_t last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

void TFieldDefs::Changed() {
  Updated = false;
  if (OnChange) OnChange();
}

void TFieldDefs::Clear() {
  items_.clear();
  Changed();
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  auto def = std::make_unique<TFieldDef>();
  def->Name = name;
  def->DataType = type;
  def->Size = size;
  def->Required = required;
  // Numbers start at 1: with three definitions present, the new one gets 4.
  def->FieldNo = int(items_.size()) + 1;
  items_.push_back(std::move(def));
  // OnChange runs before the caller has the reference, so properties set through it afterwards are
  // not announced.
  Changed();
  return *items_.back();
}

int TFieldDefs::IndexOf(const std::string& name) const {
  // With duplicate names the first one wins.
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameFieldName(items_[i]->Name, name)) return int(i);
  return -1;
}

const TFieldDef& TFieldDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseError("Field '" + name + "' not found");
  return *items_[size_t(i)];
}

void TIndexDefs::Changed() {
  Updated = false;
  if (OnChange) OnChange();
}

void TIndexDefs::Clear() {
  items_.clear();
  Changed();
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  auto def = std::make_unique<TIndexDef>();
  def->Name = name;
  def->Fields = fields;
  def->Options = options;
  items_.push_back(std::move(def));
  Changed();
  return *items_.back();
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameFieldName(items_[i]->Name, name)) return int(i);
  return -1;
}

const TIndexDef& TIndexDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseError("Index '" + name + "' not found");
  return *items_[size_t(i)];
}

// The wanted fields must lead the index in the same order: "City" fits an index on "City;Name",
// but "Name" does not. A fitting primary index is returned at once, otherwise the first fit, or
// null for none or for an empty list.
const TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  const TIndexDef* found = nullptr;
  for (const auto& def : items_) {
    // Case handling must agree both ways, so a case-insensitive index does not serve a
    // case-sensitive request.
    if (caseInsensitive != def->Options.Contains(ixCaseInsensitive)) continue;
    const std::vector<std::string> have = SplitFieldNames(def->Fields);
    if (have.size() < wanted.size()) continue;
    bool match = true;
    for (size_t i = 0; i < wanted.size() && match; ++i) match = SameFieldName(have[i], wanted[i]);
    if (!match) continue;
    if (def->Options.Contains(ixPrimary)) return def.get();
    if (!found) found = def.get();
  }
  return found;
}

}  // namespace dorv
