// TWebFieldList is an ordered list of name=value pairs, the shape in which the framework hands
// request fields to application code. Names compare case-insensitively (ASCII) and the first
// occurrence of a name wins. The list is a plain value; it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv {

class TWebFieldList {
 public:
  void Add(std::string name, std::string value);
  void Clear() { items_.clear(); }

  std::size_t Count() const { return items_.size(); }
  const std::string& Names(std::size_t i) const { return items_[i].first; }
  const std::string& ValueFromIndex(std::size_t i) const { return items_[i].second; }

  // Index of the first entry named `name`, or -1.
  int IndexOfName(std::string_view name) const;
  // Value of the first entry named `name`; empty when there is none.
  std::string Values(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);

// Decodes one form-encoded component: '+' is a blank, %XX a byte. A '%' not followed by two
// hexadecimal digits raises EWebDecodeError.
std::string DecodeFormComponent(std::string_view text);

// Parses "a=1&b=2" into `out` (appending). Empty segments are skipped; a segment without '='
// is a name with an empty value. Raises EWebDecodeError on a malformed escape.
void DecodeFormFields(std::string_view text, TWebFieldList& out);

// Encodes a value for a URL query or form body (unreserved characters kept, others %XX).
std::string EncodeFormComponent(std::string_view text);

}  // namespace dorv
