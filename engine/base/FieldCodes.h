#pragma once
// The field type and subtype codes of a table's field descriptors (+84 and +85), which are also
// the data types of expression values: named once for the storage engine and the expressions.

#include <cstdint>

namespace dorv {

// Field type codes as stored at field descriptor +84.
namespace field_type {
constexpr uint8_t kNone = 0;
constexpr uint8_t kString = 1;
constexpr uint8_t kDate = 2;
constexpr uint8_t kBlob = 3;
constexpr uint8_t kBoolean = 4;
constexpr uint8_t kSmallInt = 5;
constexpr uint8_t kInteger = 6;
constexpr uint8_t kFloat = 7;
constexpr uint8_t kBcd = 8;
constexpr uint8_t kBytes = 9;
constexpr uint8_t kTime = 10;
constexpr uint8_t kTimestamp = 11;
constexpr uint8_t kWord = 12;
constexpr uint8_t kUnsignedInt = 13;
constexpr uint8_t kExtended = 14;
constexpr uint8_t kVarBytes = 15;
constexpr uint8_t kCursor = 17;
constexpr uint8_t kLargeInt = 18;
constexpr uint8_t kAdt = 20;
constexpr uint8_t kArray = 21;
constexpr uint8_t kReference = 22;
constexpr uint8_t kDataSet = 23;
}  // namespace field_type

// Subtype codes as stored at field descriptor +85.
namespace field_subtype {
constexpr uint8_t kNone = 0;
constexpr uint8_t kCurrency = 21;
constexpr uint8_t kMemo = 22;
constexpr uint8_t kBinary = 23;
constexpr uint8_t kFormattedMemo = 24;
constexpr uint8_t kGraphic = 26;
constexpr uint8_t kTypedBinary = 28;
constexpr uint8_t kAutoInc = 29;
constexpr uint8_t kFixedChar = 31;
constexpr uint8_t kWideString = 32;
}  // namespace field_subtype

}  // namespace dorv
