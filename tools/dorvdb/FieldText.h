#pragma once
// Field values of a record image as the shell's text: what export writes and import reads.
// Dates, times, timestamps, booleans and numbers use the engine's text formats
// (engine/base/TextFormats.h); strings, memos and other BLOBs are their bytes; bytes and
// variable bytes fields are hexadecimal (two digits per storage byte), since their bytes are
// not text. A NULL value has no text.
//
// Record image: status (1 byte) at 0, slot (int32) at 1, record identity (int32) at 5, then each
// field at its offset: a has-value byte and the storage bytes. The auto-increment field is the
// identity at offset 5 and is never NULL; a BLOB field holds its first block (int32) and value
// number (int32) after the has-value byte.
//
// Stateless functions; the caller holds the table (and its read or write bracket). NULL tests
// and BLOB reads are the engine's field access (engine/cursor/FieldAccess.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/TableStructure.h"

namespace dorv {
class TDataTable;
}

namespace dorv::tools {

inline constexpr int kHasValueSize = 1;
inline constexpr int kExtendedSize = 10;

// The text of the field's value; nullopt for NULL.
std::optional<std::string> FieldText(TDataTable& table, const TFieldDesc& field, const uint8_t* image);

// Stores a non-BLOB field's value given as text into the image, as the cursor stores values: a
// string is cut to its size, trailing blanks removed and its character case applied (an empty
// result is NULL). A text that does not convert raises EConvertError ("'x' is not a valid date",
// ...). The auto-increment field is the record identity, which the engine assigns on insert; it
// is written only with `identity` set (key images for ranges and seeks).
void SetFieldText(const TFieldDesc& field, int16_t languageId, int16_t sortId, std::string_view text,
                  uint8_t* image, bool identity = false);
void SetFieldNull(const TFieldDesc& field, uint8_t* image);

std::string HexText(const uint8_t* bytes, size_t count);

}  // namespace dorv::tools
