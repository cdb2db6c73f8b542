/*
 * Turns the colon-separated field and index specs of the command line into engine descriptors, and
 * writes descriptors back as specs. Parsing cuts a spec at its separators, finds the type in one
 * table and stores size and options; text it cannot accept ends in EUsageError. Index specs reach
 * fields only through a lookup function, so the fields must be known first. The same type table
 * serves both directions, while the help texts repeat its names and limits by hand.
 */
#include "tools/dorvdb/StructureOptions.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "engine/storage/DataSession.h"
#include "tools/dorvdb/TablePath.h"

namespace dorv::tools {

namespace {

struct TTypeName {
  const char* name;
  uint8_t type;
  uint8_t subType;
};

// The order matters to FieldTypeName, which falls back to the first row of a type when the subtype
// is not listed: blob must stay before memo, float before money, integer before autoinc. Names are
// lower case because ParseFieldSpec lowers what was typed.
constexpr TTypeName kTypes[] = {
    {"string", field_type::kString, 0},
    {"date", field_type::kDate, 0},
    {"blob", field_type::kBlob, 0},
    {"memo", field_type::kBlob, field_subtype::kMemo},
    {"boolean", field_type::kBoolean, 0},
    {"smallint", field_type::kSmallInt, 0},
    {"integer", field_type::kInteger, 0},
    {"float", field_type::kFloat, 0},
    {"money", field_type::kFloat, field_subtype::kCurrency},
    {"bcd", field_type::kBcd, 0},
    {"bytes", field_type::kBytes, 0},
    {"time", field_type::kTime, 0},
    {"timestamp", field_type::kTimestamp, 0},
    {"word", field_type::kWord, 0},
    {"largeint", field_type::kLargeInt, 0},
    {"autoinc", field_type::kInteger, field_subtype::kAutoInc},
    {"varbytes", field_type::kVarBytes, 0},
};

// A declared size above a byte is kept as 255, which the structure rules refuse by name.
constexpr unsigned kLargestSize = 255;
// Declared sizes of strings and byte strings, and decimal places of bcd fields.
constexpr unsigned long kMaxDeclaredSize = 250;
constexpr unsigned long kMaxBcdScaleDigits = 4;

// Keeps empty parts, so positions stay meaningful: ':id:p' gives '', 'id' and 'p'. An empty text
// gives one empty part, so the result is not empty.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find(separator, start);
    parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) return parts;
    start = cut + 1;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Together with IsFlagOption this decides where a value holding colons ends. A new option must be
// known to one of the two as well as to the loop in ParseFieldSpec, or a value before it would
// swallow it.
bool IsValueOption(const std::string& part) {
  const std::string l = Lower(part);
  return StartsWith(l, "default=") || StartsWith(l, "min=") || StartsWith(l, "max=");
}

bool IsFlagOption(const std::string& part) {
  const std::string l = Lower(part);
  return l == "required" || l == "upper" || l == "lower";
}

std::string TypeList() {
  std::string list;
  for (const TTypeName& t : kTypes) list += std::string(list.empty() ? "" : ", ") + t.name;
  return list;
}

}  // namespace

// Reads name, type, an optional number, then options in any order. 'at:Time:default=12:30:00'
// splits into at, Time, default=12, 30 and 00; the third part is not a number, so the option loop
// takes over and joins the value back to 12:30:00.
TFieldParam ParseFieldSpec(const std::string& spec, int16_t number) {
  const std::vector<std::string> parts = Split(spec, ':');
  if (parts.size() < 2) throw EUsageError("The field '" + spec + "' needs NAME:TYPE");
  const std::string typeName = Lower(TrimText(parts[1]));
  const TTypeName* type = nullptr;
  for (const TTypeName& t : kTypes)
    if (typeName == t.name) type = &t;
  if (type == nullptr)
    throw EUsageError("Unknown field type '" + parts[1] + "' in '" + spec + "'; types are " + TypeList());

  TFieldParam field;
  field.name = parts[0];
  TFieldDesc& d = field.desc;
  d.SetNumber(number);
  d.SetName(parts[0]);
  d.SetType(type->type);
  d.SetSubType(type->subType);
  size_t i = 2;
  const bool sized = type->type == field_type::kString || type->type == field_type::kBytes ||
                     type->type == field_type::kVarBytes;
  if (sized && (i >= parts.size() || !AllDigits(parts[i])))
    throw EUsageError("The field '" + spec + "' needs a size: " + parts[0] + ":" + typeName + ":SIZE, from 1 to " +
                      std::to_string(kMaxDeclaredSize) + (type->type == field_type::kString ? " characters" : " bytes"));
  if (i < parts.size() && AllDigits(parts[i])) {
    // More than three digits become 255 without conversion, so std::stoul cannot overflow on a
    // long run. A size of 300 stays 300 for the range checks, while value is held at 255, as a
    // plain cast to a byte would wrap it to 44.
    const unsigned long size = parts[i].size() > 3 ? kLargestSize : std::stoul(parts[i]);
    const uint8_t value = uint8_t(std::min<unsigned long>(size, kLargestSize));
    if (sized && (size < 1 || size > kMaxDeclaredSize))
      throw EUsageError("The size of the field '" + spec + "' must be from 1 to " + std::to_string(kMaxDeclaredSize));
    if (type->type == field_type::kBcd && size > kMaxBcdScaleDigits)
      throw EUsageError("The scale of the bcd field '" + spec + "' must be from 0 to " + std::to_string(kMaxBcdScaleDigits));
    if (type->type == field_type::kBcd)
      d.SetScale(value);
    else
      d.SetDeclaredSize(value);
    ++i;
  }
  for (; i < parts.size(); ++i) {
    const std::string option = Lower(parts[i]);
    if (option == "required") {
      d.SetRequired(true);
    } else if (option == "upper") {
      d.SetCharCase(TCharCase::kUpper);
    } else if (option == "lower") {
      d.SetCharCase(TCharCase::kLower);
    } else if (IsValueOption(parts[i])) {
      // The value runs on over colons up to the next option.
      const size_t eq = parts[i].find('=');
      // Cut from the part as typed, not from the lowered copy, so the value keeps its case.
      std::string value = parts[i].substr(eq + 1);
      // Advances i past each piece it joins. In 'default=a:b:upper' the value becomes a:b, and
      // upper is left for the outer loop.
      while (i + 1 < parts.size() && !IsValueOption(parts[i + 1]) && !IsFlagOption(parts[i + 1]))
        value += ":" + parts[++i];
      if (value.size() > size_t(field_desc::kTextLen))
        throw EUsageError("The value '" + value + "' of the field '" + parts[0] + "' is longer than 50 characters");
      if (StartsWith(option, "default="))
        d.SetDefaultValue(value);
      else if (StartsWith(option, "min="))
        d.SetMinValue(value);
      else
        d.SetMaxValue(value);
    } else {
      throw EUsageError("Unknown field option '" + parts[i] + "' in '" + spec +
                        "'; options are required, upper, lower, default=, min=, max=");
    }
  }
  return field;
}

// The numbers keep the order of the list, which becomes the key order of an index. An empty list
// or a doubled ';' asks lookup for an empty name.
std::vector<int16_t> ParseFieldList(const std::string& list, const TFieldLookup& lookup) {
  std::vector<int16_t> numbers;
  for (const std::string& name : Split(list, ';')) {
    const int16_t number = lookup(TrimText(name));
    if (number == 0) throw EUsageError("There is no field named '" + TrimText(name) + "'");
    numbers.push_back(number);
  }
  return numbers;
}

// Key fields are resolved before the options are read, so an unknown field is reported ahead of an
// unknown option. ':id:pd' gives a primary, unique, descending index on id.
TIndexSpec ParseIndexSpec(const std::string& spec, const TFieldLookup& lookup) {
  const std::vector<std::string> parts = Split(spec, ':');
  if (parts.size() < 2 || parts.size() > 3) throw EUsageError("The index '" + spec + "' needs NAME:FIELDS[:OPTIONS]");
  if (TrimText(parts[0]).size() > size_t(index_desc::kNameLen))
    throw EUsageError("The index name '" + parts[0] + "' is longer than 30 characters");
  TIndexSpec index;
  TIndexDesc& d = index.desc;
  d.SetName(parts[0]);
  // "id:p" names the field where the index name goes: say how to write what was meant.
  const std::string options = TrimText(parts[1]);
  // Applies only when the second part is made of option characters and is no field, while the
  // first part is one. In a table that has a field p, 'id:p' therefore stays an ordinary index
  // named id on p.
  if (parts.size() == 2 && !options.empty() && options.find_first_not_of("pudi0123") == std::string::npos &&
      lookup(options) == 0 && lookup(TrimText(parts[0])) != 0) {
    const std::string field = TrimText(parts[0]);
    throw EUsageError("'" + options + "' is not an index field; use " +
                      (options.find('p') != std::string::npos
                           ? ":" + field + ":" + options + " for a primary index on " + field
                           : "NAME:" + field + ":" + options + " for an index on " + field));
  }
  d.SetKeyFields(ParseFieldList(parts[1], lookup));
  bool descending = false;
  if (parts.size() == 3) {
    // Letters are case-sensitive and may come in any order; an empty third part sets nothing. Of
    // several compression digits the last one counts.
    for (char c : parts[2]) {
      switch (c) {
        case 'p': index.primary = true; break;
        case 'u': d.SetUnique(true); break;
        case 'd': descending = true; break;
        case 'i': d.SetCaseInsensitive(true); break;
        case '0': case '1': case '2': case '3': d.SetCompression(TKeyCompression(c - '0')); break;
        default:
          throw EUsageError(std::string("Unknown index option '") + c + "' in '" + spec +
                            "'; options are p, u, d, i and a compression digit 0-3");
      }
    }
  }
  d.SetDescending(descending);
  // Done after the loop because p may stand anywhere among the letters; it implies unique even
  // without u.
  if (index.primary) d.SetUnique(true);
  if (index.primary && !TrimText(parts[0]).empty())
    throw EUsageError("The primary index '" + spec + "' cannot have a name: primary indexes are unnamed, write :" +
                      parts[1] + ":" + (parts.size() == 3 ? parts[2] : std::string("p")));
  return index;
}

// havePrimary is purely an output: cleared first, then set by the p index. A second p index throws
// when params already holds the indexes before it, so an exception leaves params partly filled.
void AddIndexSpecs(const std::vector<std::string>& specs, const TFieldLookup& lookup, TStructureParams& params,
                   bool& havePrimary) {
  havePrimary = false;
  for (const std::string& spec : specs) {
    TIndexSpec index = ParseIndexSpec(spec, lookup);
    if (index.primary) {
      if (havePrimary) throw EUsageError("Only one index can be the primary index");
      havePrimary = true;
      params.primaryIndex = index.desc;
    } else {
      params.secondaryIndexes.push_back(index.desc);
    }
  }
}

// Field numbers in params must not be 0, the lookup's answer for an unknown name. The lookup reads
// params by reference while AddIndexSpecs adds to it, which works because the fields being
// searched do not change.
bool AddStructureIndexes(const std::vector<std::string>& indexSpecs, const std::string& textIndex,
                         TStructureParams& params) {
  const TFieldLookup lookup = [&](const std::string& name) -> int16_t {
    for (const TFieldParam& f : params.fields)
      if (SameName(f.name, name)) return f.desc.Number();
    return 0;
  };
  bool havePrimary = false;
  AddIndexSpecs(indexSpecs, lookup, params, havePrimary);
  params.allowNoPrimary = true;
  if (!textIndex.empty()) params.textIndex.SetKeyFields(ParseFieldList(textIndex, lookup));
  return havePrimary;
}

// Characters are added one by one, with no ranges: 'a-z' adds a, - and z, and '\x41' adds A. A
// backslash at the very end has nothing to escape and is added as itself.
TCharSet ParseCharSet(const std::string& text) {
  TCharSet set;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      switch (e) {
        case 's': c = ' '; break;
        case 't': c = '\t'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case '\\': c = '\\'; break;
        case 'x': {
          // i stands on the x, so substr starts at the end of the text at the latest and cannot
          // throw; a cut-off escape shows up as fewer than two characters. Adding 2 to i reaches
          // the second digit, and the loop's own step passes it.
          const std::string hex = text.substr(i + 1, 2);
          if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
              !std::isxdigit(static_cast<unsigned char>(hex[1])))
            throw EUsageError("The escape \\x in '" + text + "' needs two hex digits");
          c = static_cast<unsigned char>(std::stoul(hex, nullptr, 16));
          i += 2;
          break;
        }
        default:
          throw EUsageError(std::string("Unknown escape \\") + e + " in '" + text + "'; escapes are \\s \\t \\n \\r \\\\ \\xHH");
      }
    }
    set.Add(c);
  }
  return set;
}

}  // namespace dorv::tools

namespace dorv::tools {

// Plain text that is not built from the code: the 250 and the 4 must change together with
// kMaxDeclaredSize and kMaxBcdScaleDigits, and the type rows with kTypes.
std::string FieldSpecHelp() {
  return R"(Field specs: NAME:TYPE[:SIZE][:OPTION...]
  Type        Size argument            Stored as / limits
  string      SIZE 1-250 (required)    text of up to SIZE Windows-1252 characters
  bytes       SIZE 1-250 (required)    SIZE bytes, written as hexadecimal in CSV
  varbytes    SIZE 1-250 (required)    up to SIZE bytes
  smallint    -                        16-bit integer, -32768 to 32767
  word        -                        16-bit unsigned, 0 to 65535
  integer     -                        32-bit integer, -2147483648 to 2147483647
  largeint    -                        64-bit integer
  autoinc     -                        32-bit auto-increment number (one per table)
  float       -                        8-byte floating point, about 15 digits
  money       -                        float shown as money
  bcd         SCALE 0-4 (optional)     decimal with SCALE places (default 0)
  boolean     -                        True or False
  date        -                        YYYY-MM-DD
  time        -                        HH:MM[:SS[.mmm]]
  timestamp   -                        YYYY-MM-DD HH:MM[:SS[.mmm]]
  memo        -                        text of any length (BLOB)
  blob        -                        bytes of any length (BLOB)
Field options: required, upper, lower (character case of strings), default=V, min=V, max=V
  (a value may hold colons: default=12:30:00). Names: up to 30 characters, starting with a
  letter or _; up to 1024 fields.)";
}

std::string IndexSpecHelp() {
  return R"(Index specs: NAME:FIELD[;FIELD...][:OPTIONS]
  p  primary index (unnamed: write :FIELDS:p; unique; at most one)
  u  unique        d  descending        i  case-insensitive
  0-3 key compression: 0 none, 1 leading bytes shared with the previous key, 2 trailing
      zero bytes, 3 both
  Up to 16 fields and 522 key bytes per index, up to 30 secondary indexes. A table without
  a p index keeps its records in record-number order.
Text index: --text-index FIELD[;FIELD...] names the string and memo fields whose words
  TEXTSEARCH finds through the full-text index.)";
}

// Type and subtype are tried together first, so an autoinc field is not reported as integer. The
// second pass ignores the subtype, and a type outside the table is given by its number, which
// ParseFieldSpec does not accept as a type.
std::string FieldTypeName(const TFieldDesc& field) {
  for (const TTypeName& t : kTypes)
    if (t.type == field.Type() && t.subType == field.SubType()) return t.name;
  for (const TTypeName& t : kTypes)
    if (t.type == field.Type()) return t.name;
  return "type " + std::to_string(field.Type());
}

// Writes the parts in the order ParseFieldSpec reads them, the size straight after the type. A
// required string field called city with size 20 gives city:string:20:required. A bcd scale of 0
// and empty values are left out.
std::string FieldSpecText(const TFieldDesc& field) {
  std::string spec = TrimText(field.Name()) + ":" + FieldTypeName(field);
  const uint8_t type = field.Type();
  if (type == field_type::kString || type == field_type::kBytes || type == field_type::kVarBytes)
    spec += ":" + std::to_string(field.DeclaredSize());
  else if (type == field_type::kBcd && field.Scale() > 0)
    spec += ":" + std::to_string(field.Scale());
  if (field.Required()) spec += ":required";
  if (field.CharCase() == TCharCase::kUpper) spec += ":upper";
  if (field.CharCase() == TCharCase::kLower) spec += ":lower";
  if (!field.DefaultValue().empty()) spec += ":default=" + field.DefaultValue();
  if (!field.MinValue().empty()) spec += ":min=" + field.MinValue();
  if (!field.MaxValue().empty()) spec += ":max=" + field.MaxValue();
  return spec;
}

// The outer loop runs over key positions, so names come in key order rather than table order: with
// key fields 3 and 1, field 3 is named first. A key number that matches no entry of fields adds no
// name.
std::string IndexSpecText(const TIndexDesc& index, bool primary, const std::vector<TFieldDesc>& fields) {
  std::string names;
  for (int k = 0; k < index.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
    for (const TFieldDesc& f : fields)
      if (f.Number() == index.KeyField(k)) names += (names.empty() ? "" : ";") + TrimText(f.Name());
  // A primary index gets p without u, because ParseIndexSpec lets p imply unique. Its name is left
  // out below but the colon stays, giving ':id:p'; a secondary index that is descending with
  // compression 3 ends in ':d3'.
  std::string options = primary ? "p" : index.Unique() ? "u" : "";
  if (index.Descending()) options += 'd';
  if (index.CaseInsensitive()) options += 'i';
  if (uint8_t(index.Compression()) != 0) options += char('0' + uint8_t(index.Compression()));
  return (primary ? std::string() : TrimText(index.Name())) + ":" + names + (options.empty() ? "" : ":" + options);
}

}  // namespace dorv::tools
