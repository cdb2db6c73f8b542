#pragma once
// Buffer compression over zlib, for the places where the engine moves table data in compressed
// form (archives of tables, remote transfers). Every call is independent and thread-safe; each
// compressed buffer is one complete zlib stream. Failures are raised as engine errors:
// DORV_COMPRESS (15001) when deflating fails, DORV_UNCOMPRESS (15002) when the input is damaged,
// truncated, or does not inflate to the size the caller expects.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorv {

// zlib's default level (6): the usual balance of speed and size.
inline constexpr int kDefaultCompressionLevel = -1;

// The zlib stream for `size` bytes at `data`; level -1 or 0 (store) to 9 (smallest).
std::vector<uint8_t> DeflateBuffer(const uint8_t* data, size_t size, int level = kDefaultCompressionLevel);

// Inflates a stream that must give exactly `expectedSize` bytes and end there.
std::vector<uint8_t> InflateBuffer(const uint8_t* data, size_t size, size_t expectedSize);

// Inflates a stream of unknown result size; a result above `maxSize` bytes counts as damage
// (it keeps a hostile stream from exhausting memory).
std::vector<uint8_t> InflateBuffer(const uint8_t* data, size_t size);
inline constexpr size_t kMaxInflatedSize = size_t(1) << 30;

// CRC-32 (zlib's polynomial) of a buffer, continuing from `crc` (0 to start).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace dorv
