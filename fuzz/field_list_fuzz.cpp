// Request fields from outside: query strings and form bodies decode into a field list or raise
// the framework's decode error, and encoding then decoding gives every name and value back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/web/FieldList.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace {

using namespace dorv;

// Splits the input into name/value pairs at NUL bytes (name, value, name, value ...).
TWebFieldList PairsOf(std::string_view input) {
  TWebFieldList list;
  std::string name;
  bool haveName = false;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '\0') continue;
    std::string part(input.substr(start, i - start));
    start = i + 1;
    if (!haveName) {
      name = std::move(part);
      haveName = true;
    } else {
      list.Add(std::move(name), std::move(part));
      haveName = false;
    }
  }
  if (haveName) list.Add(std::move(name), std::string());
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Raw text as a query string and as a form body.
  TWebRequest request;
  request.QueryString = std::string(input);
  request.Content = std::string(input);
  request.ContentType = "application/x-www-form-urlencoded; charset=windows-1252";
  bool queryDecoded = false;
  try {
    const TWebFieldList& fields = request.QueryFields();
    queryDecoded = true;
    for (size_t i = 0; i < fields.Count(); ++i) {
      if (fields.Names(i).empty() && fields.ValueFromIndex(i).empty() && input.find('=') == std::string_view::npos)
        abort();  // an empty segment is skipped, never a field
      if (fields.IndexOfName(fields.Names(i)) > static_cast<int>(i)) abort();
    }
  } catch (const EWebDecodeError&) {
  }
  try {
    const TWebFieldList& body = request.ContentFields();
    if (!queryDecoded) abort();  // the same text decodes the same way in both places
    if (body.Count() != request.QueryFields().Count()) abort();
  } catch (const EWebDecodeError&) {
    if (queryDecoded) abort();
  }
  try {
    DecodeFormComponent(input);
  } catch (const EWebDecodeError&) {
  }

  // Every byte string survives encoding, alone and inside a field list.
  if (DecodeFormComponent(EncodeFormComponent(input)) != input) abort();
  const TWebFieldList pairs = PairsOf(input);
  std::string encoded;
  for (size_t i = 0; i < pairs.Count(); ++i) {
    if (i) encoded += '&';
    encoded += EncodeFormComponent(pairs.Names(i)) + "=" + EncodeFormComponent(pairs.ValueFromIndex(i));
  }
  TWebFieldList decoded;
  DecodeFormFields(encoded, decoded);
  if (decoded.Count() != pairs.Count()) abort();
  for (size_t i = 0; i < pairs.Count(); ++i) {
    if (decoded.Names(i) != pairs.Names(i) || decoded.ValueFromIndex(i) != pairs.ValueFromIndex(i)) abort();
    if (!SameText(decoded.Names(i), pairs.Names(i))) abort();
  }
  return 0;
}
