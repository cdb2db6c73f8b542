#pragma once
// The bytes of the index file's 4,096-byte header and of its 33 index descriptors, named once
// for the index file and the table structure alike (docs/index-format.md draws them).

#include <cstdint>

namespace dorv {

// The index file header. Bytes not listed are zero.
namespace index_header {
constexpr int kChangeCount = 0;      // int32
constexpr int kVersion = 8;          // byte, always 5
constexpr int kNextPage = 9;         // int32
constexpr int kSecondaryCount = 13;  // byte
constexpr int kDescriptors = 14;     // 33 x 120 bytes
constexpr int kLiveRecords = 3974;   // int32
constexpr int kNoReuse = 3978;       // byte
constexpr int kHeaderDirty = 3979;   // byte
constexpr int kSize = 4096;
constexpr uint8_t kFormatVersion = 5;
}  // namespace index_header

// An index descriptor: 120 bytes at index_header::kDescriptors + i x 120. Bytes not listed are
// zero.
namespace index_desc {
constexpr int kName = 0;              // string[30]; empty for the primary index
constexpr int kKeyLength = 31;        // int16, includes the identity suffix of non-unique keys
constexpr int kDescending = 33;       // byte
constexpr int kCaseInsensitive = 34;  // byte
constexpr int kUnique = 35;           // byte
constexpr int kCompression = 36;      // byte: 0 none, 1 duplicates, 2 trailing zeros, 3 both
constexpr int kKeyFieldCount = 37;    // byte, at most 16
constexpr int kFieldDescending = 38;  // 16 bytes
constexpr int kKeyFields = 54;        // 16 x int16
constexpr int kRootPage = 86;         // int32; 0 = empty index
constexpr int kFreeListHead = 90;     // int32; 0 = none
constexpr int kReserved94 = 94;       // byte
constexpr int kParameterPage = 96;    // int32
constexpr int kNoRecordCounts = 100;  // byte
constexpr int kTemporary = 101;       // byte
constexpr int kSize = 120;

constexpr int kNameLen = 30;
}  // namespace index_desc

// Descriptors in the header: primary, 30 secondary, Sys Deleted, Sys Text.
constexpr int kIndexDescCount = 33;

// A key: per key field a presence byte and the field's key encoding, then, for a non-unique
// index, the record identity.
inline constexpr int kMaxKeyLength = 522;
inline constexpr int kRecordSuffixSize = 4;  // record identity at the end of a non-unique key

// A Sys Text key (index 32): marker, field number, upper-cased word, record identity.
namespace text_key {
constexpr int kMarker = 0;      // byte: 1
constexpr int kField = 1;       // uint16, big-endian
constexpr int kWord = 3;        // 61 bytes, zero padded
constexpr int kWordLength = 61;
constexpr int kIdentity = 64;   // int32, big-endian, sign bit inverted
}  // namespace text_key
inline constexpr int kTextKeyLength = 68;

}  // namespace dorv
