#pragma once
// The write side of field access (FieldAccess.h is the read side): one field's value in a record
// image by the storage rules of its type,
// the defaults of a new record and the required, minimum and maximum checks made before a record
// is stored. Plain functions over the table's field descriptors; they hold no state and any
// thread may call them for images it owns.
//
// A field sits at its record offset: one has-value byte (1 value, 0 NULL) and its storage bytes.
// The auto-increment field is the record identity at offset 5, without a has-value byte. A BLOB
// field stores a 32-bit reference (a negated handle while a buffer is open) and a change number.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/FieldAccess.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

// The locale the text rules of a table use.
struct TFieldLocale {
  uint16_t languageId = 0;
  uint16_t sortId = 0;
};

// The NULL flag of the field (never NULL for the auto-increment field); with `value` set, its
// storage bytes are copied there (4 bytes for BLOB and auto-increment fields).
void GetFieldValue(const TFieldDesc& field, const uint8_t* image, bool& isNull, void* value);
// Storage bytes GetFieldValue copies for the field.
int FieldValueSize(const TFieldDesc& field);

// Writes the value (null: NULL) by the type's rules. Computed fields are left alone unless
// `writeComputed`; `blobEmpty` says an open buffer behind a negative reference is empty.
void SetFieldValue(const TFieldDesc& field, uint8_t* image, const void* value,
                   const TFieldLocale& locale, bool writeComputed = false, bool blobEmpty = false);

// BLOB field parts.
int32_t BlobReference(const TFieldDesc& field, const uint8_t* image);
int32_t BlobChangeNumber(const TFieldDesc& field, const uint8_t* image);
void SetBlobField(const TFieldDesc& field, uint8_t* image, int32_t reference, int32_t changeNumber,
                  bool hasValue);

// The defaults of a new record, converted once for a table structure: the image with every
// constant default stored, and the fields whose default reads the clock, filled per record.
struct TRecordDefaults {
  std::vector<uint8_t> image;
  std::vector<size_t> clockFields;  // positions in the field list
  bool any = false;                 // some field has a default text
};

// Converts every field's default text by type ("CURRENT_DATE", "CURRENT_TIME" and
// "CURRENT_TIMESTAMP" give the local clock when a record is made). A default that does not
// convert leaves the field NULL.
TRecordDefaults PrepareRecordDefaults(const std::vector<TFieldDesc>& fields, int recordSize,
                                      const TFieldLocale& locale);
// A new record image from prepared defaults; `fields` are the ones they were prepared from.
void InitRecordImage(const TRecordDefaults& defaults, const std::vector<TFieldDesc>& fields, uint8_t* image,
                     int recordSize, const TFieldLocale& locale);
// Zeroes the image and stores every field's default (prepares and applies them in one go).
void InitRecordImage(const std::vector<TFieldDesc>& fields, uint8_t* image, int recordSize,
                     const TFieldLocale& locale);

// Answers 0 when every field passes, else DORV_REQDERR, DORV_MINVALERR or DORV_MAXVALERR for the
// first field in position order that fails; `failed` is that field's position (0-based).
uint16_t CheckRecordImage(const std::vector<TFieldDesc>& fields, const uint8_t* image,
                          const TFieldLocale& locale, size_t& failed);
// Whether any field has a required flag, a minimum or a maximum.
bool HasRecordChecks(const std::vector<TFieldDesc>& fields);

}  // namespace dorv
