#pragma once
// The fixed index numbers of a table's index file.

namespace dorv {

inline constexpr int kPrimaryIndex = 0;   // the primary index (descriptor 0)
inline constexpr int kDeletedIndex = 31;  // "Sys Deleted": the slots of deleted records
inline constexpr int kTextIndex = 32;     // "Sys Text": the full-text word index

}  // namespace dorv
