#pragma once
// Read access to the field values of a record image: where a field's presence byte and storage
// bytes lie, whether it is NULL, and its value as an expression value (TExpToken). Memo and BLOB
// values are read whole from the table's BLOB file through a TBlobBuffer.
//
// Record image: status (1 byte) at 0, slot number (int32) at 1, record identity (int32) at 5,
// then every field at its record offset: a presence byte (1 value, 0 NULL) and the storage bytes.
// The auto-increment field lives at offset 5 without a presence byte and is never NULL. A BLOB
// field stores its first block number (int32) and its value number (int32) after the presence
// byte; a negative first block is the handle of a BLOB buffer open on the image.
//
// The functions hold no state; the caller owns the image and the table it belongs to, and uses
// them on the thread that holds the table's read bracket.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

class TDataTable;

inline constexpr int kRecordStatusByte = 0;
inline constexpr int kRecordSlotOffset = 1;        // int32
inline constexpr int kRecordIdentityField = 5;     // int32, the auto-increment value
inline constexpr int kBlobFirstBlockOffset = 0;    // int32, after the presence byte
inline constexpr int kBlobValueNumberOffset = 4;   // int32, after the presence byte
inline constexpr int kBlobReferenceSize = 8;

// The stored BLOB reference of a BLOB field.
struct TBlobReference {
  int32_t firstBlock = 0;  // 0 = no data; negative = an open buffer's handle
  int32_t valueNumber = 0;
};

bool IsAutoIncField(const TFieldDesc& field);
bool IsMemoField(const TFieldDesc& field);
// True when the field holds no value (never for the auto-increment field).
bool FieldIsNull(const TFieldDesc& field, const uint8_t* image);
// The field's storage bytes in the image (offset 5 for the auto-increment field).
const uint8_t* FieldStorage(const TFieldDesc& field, const uint8_t* image);
int32_t RecordIdentity(const uint8_t* image);
int32_t RecordSlot(const uint8_t* image);
TBlobReference BlobReferenceOf(const TFieldDesc& field, const uint8_t* image);

// Walks a stored BLOB value block by block with the BLOB file's checks: `start(total)` begins the
// value (again when the table changed under the walk), then `chunk(bytes, n)` gets each block's
// data in order, straight from the block cache. A NULL field or one without blocks calls neither.
void VisitBlobValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image,
                    const std::function<void(uint32_t total)>& start,
                    const std::function<void(const uint8_t* bytes, uint32_t n)>& chunk);

// Reads a stored BLOB value whole into `out`; a NULL field or one without blocks gives no bytes.
// Raises the BLOB file's engine errors (a replaced value, a broken chain).
void ReadBlobValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::vector<uint8_t>& out);

// The field's text: a string up to its terminator, a memo's whole text, empty when NULL.
void ReadFieldText(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::string& out);

// Fills node's value and NULL flag with the field's value in the expression storage format:
// strings and memos NUL-terminated, other BLOBs raw, all other types their storage bytes. The
// node keeps its type; its buffer grows to fit.
void ReadFieldValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, TExpToken& node);

}  // namespace dorv
