#pragma once
// The bytes of a record image in the data file, named once for the data file, the table
// structure and the cursor engine.

#include <cstdint>

namespace dorv {

// A record image (the table's record size R bytes): status, link, identity, then the fields, each
// at its field descriptor's offset (an auto-increment field is the identity itself).
namespace record_image {
constexpr int kStatus = 0;    // byte: 0 live, 1 deleted (free slot)
constexpr int kLink = 1;      // int32: next free slot of a free slot, own slot of a live record
constexpr int kIdentity = 5;  // int32: unique record identity (auto-increment value)
constexpr int kFields = 9;    // first field byte
constexpr uint8_t kLive = 0;
constexpr uint8_t kDeleted = 1;
}  // namespace record_image

}  // namespace dorv
