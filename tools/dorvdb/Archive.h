#pragma once
// The table archive written by `dorvdb backup` and read by `dorvdb restore`: one file holding a
// table's data, index and (when it has one) BLOB file, each deflated in independent chunks and
// checked by its length and CRC-32. docs/archive-format.md describes the layout; the offsets and
// sizes below are the same numbers.
//
// The writer and reader work on one open stream each and are used by one thread. The reader
// raises DORV_UNCOMPRESS (15002) for anything that is not a whole, intact archive: a wrong magic
// or version, a name that is not a table file name, a damaged chunk, a length or CRC that does
// not match, a missing end marker, bytes after it, or a stream that ends early.

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace dorv::tools {

namespace archive {
// Archive header: magic (8 bytes), version (uint16), file count (uint16), CRC-32 of bytes 0-11.
inline constexpr char kMagic[8] = {'D', 'O', 'R', 'V', 'A', 'R', 'C', '\x1A'};
inline constexpr int kMagicOffset = 0;
inline constexpr int kVersionOffset = 8;
inline constexpr int kFileCountOffset = 10;
inline constexpr int kHeaderCrcOffset = 12;
inline constexpr int kHeaderSize = 16;
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kMaxFiles = 3;

// Per file: name length (byte), name, uint64 length, chunks, uint32 CRC-32 of the file's bytes.
// Per chunk: uint32 raw length, uint32 stored length, the stored bytes (one zlib stream).
inline constexpr int kChunkHeaderSize = 8;
inline constexpr uint32_t kChunkSize = 1u << 20;  // raw bytes per chunk (the last may be shorter)
// A stored chunk is never larger than this (zlib's worst case for kChunkSize is far below it).
inline constexpr uint32_t kMaxStoredChunk = kChunkSize + kChunkSize / 8 + 1024;

// End marker after the last file.
inline constexpr char kEndMarker[8] = {'D', 'O', 'R', 'V', 'E', 'N', 'D', '\x1A'};
}  // namespace archive

// A table file name may go into an archive: 1-255 characters, no folder, no `..`, and one of
// the extensions .DAT, .IDX, .BLB (any case). Returns the extension in upper case, or empty.
std::string ArchivedFileExtension(const std::string& name);

// Supplies a file's bytes in order: fills `buffer` with up to `size` bytes and returns how many
// (0 at the end).
using TArchiveSource = std::function<size_t(uint8_t* buffer, size_t size)>;
// Receives a file's bytes in order.
using TArchiveSink = std::function<void(const uint8_t* data, size_t size)>;

class TArchiveWriter {
 public:
  TArchiveWriter(std::ostream& out, uint16_t fileCount);
  TArchiveWriter(const TArchiveWriter&) = delete;
  TArchiveWriter& operator=(const TArchiveWriter&) = delete;

  // Writes one file of exactly `length` bytes taken from `source` (fewer bytes raise 9217).
  // Returns the bytes written to the archive for it.
  uint64_t AddFile(const std::string& name, uint64_t length, const TArchiveSource& source);
  // Writes the end marker; 9218 when the stream failed anywhere.
  void Finish();

 private:
  void Put(const void* data, size_t size);
  std::ostream& out_;
  uint16_t remaining_;
};

class TArchiveReader {
 public:
  // Reads and checks the archive header.
  explicit TArchiveReader(std::istream& in);
  TArchiveReader(const TArchiveReader&) = delete;
  TArchiveReader& operator=(const TArchiveReader&) = delete;

  uint16_t FileCount() const { return fileCount_; }
  // Reads the next file's name and length; false after the last file (end marker and end of
  // stream checked).
  bool NextFile(std::string& name, uint64_t& length);
  // Passes the current file's bytes to `sink`, chunk by chunk, then checks its CRC-32. A sink
  // sees damaged bytes only from a chunk whose zlib check passed; the CRC decides in the end.
  void ReadFile(const TArchiveSink& sink);

 private:
  void Get(void* data, size_t size);
  std::istream& in_;
  uint16_t fileCount_ = 0;
  uint16_t read_ = 0;
  uint64_t length_ = 0;
  bool pending_ = false;
};

}  // namespace dorv::tools
