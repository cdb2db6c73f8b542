/*
 * Writes and reads the table archive as one forward pass over a stream, so neither side ever
 * seeks. The writer puts out the header on construction, then a name, length, chunks and CRC per
 * AddFile, and the end marker in Finish; its countdown of remaining files holds it to the count
 * already in the header. The reader takes the same parts in the same order, with NextFile and
 * ReadFile called in turn. Integers go through the little-endian helpers, and each mismatch on
 * reading ends in Damaged.
 */
#include "tools/dorvdb/Archive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/EngineError.h"
#include "engine/storage/Compression.h"

namespace dorv::tools {

namespace {

[[noreturn]] void Damaged() { RaiseEngineError(DORV_UNCOMPRESS); }

// Least significant byte first on every machine: 0x01020304 is stored as 04 03 02 01, which GetU32
// turns back.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | uint64_t(GetU32(p + 4)) << 32; }

}  // namespace

// Used on both sides, so the reader refuses any name the writer would refuse. The limit of 255 is
// what the one-byte name length can hold, and a bare ".DAT" fails because something must stand
// before the extension. "orders.dat" gives ".DAT"; only ASCII letters are folded, whatever the
// locale.
std::string ArchivedFileExtension(const std::string& name) {
  if (name.empty() || name.size() > 255) return {};
  if (name.find_first_of("/\\:") != std::string::npos || name.find('\0') != std::string::npos) return {};
  if (name == "." || name == ".." || name.size() <= 4) return {};
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (ext == ".DAT" || ext == ".IDX" || ext == ".BLB") return ext;
  return {};
}

// --- writer ------------------------------------------------------------------------------------

TArchiveWriter::TArchiveWriter(std::ostream& out, uint16_t fileCount) : out_(out), remaining_(fileCount) {
  if (fileCount == 0 || fileCount > archive::kMaxFiles) RaiseEngineError(DORV_COMPRESS);
  uint8_t header[archive::kHeaderSize]{};
  std::memcpy(header + archive::kMagicOffset, archive::kMagic, sizeof archive::kMagic);
  header[archive::kVersionOffset] = uint8_t(archive::kVersion);
  header[archive::kVersionOffset + 1] = uint8_t(archive::kVersion >> 8);
  header[archive::kFileCountOffset] = uint8_t(fileCount);
  header[archive::kFileCountOffset + 1] = uint8_t(fileCount >> 8);
  // Comes after the other fields are filled in, because it covers every header byte before its
  // own.
  const uint32_t crc = Crc32(header, archive::kHeaderCrcOffset);
  for (int i = 0; i < 4; ++i) header[archive::kHeaderCrcOffset + i] = uint8_t(crc >> (8 * i));
  Put(header, sizeof header);
}

void TArchiveWriter::Put(const void* data, size_t size) {
  out_.write(static_cast<const char*>(data), std::streamsize(size));
  if (!out_) RaiseEngineError(DORV_WRITEERR);
}

// The length goes out ahead of the contents and can't be corrected later, so the source must
// deliver that many bytes. A length of 2,500,000 gives chunks of 1,048,576, 1,048,576 and 402,848
// raw bytes. An empty file named T.DAT has no chunks and takes 18 bytes: 1 + 5 + 8 for the head
// and 4 for the CRC.
uint64_t TArchiveWriter::AddFile(const std::string& name, uint64_t length, const TArchiveSource& source) {
  if (remaining_ == 0 || ArchivedFileExtension(name).empty()) RaiseEngineError(DORV_COMPRESS);
  --remaining_;
  std::vector<uint8_t> head;
  head.push_back(uint8_t(name.size()));
  head.insert(head.end(), name.begin(), name.end());
  PutU64(head, length);
  Put(head.data(), head.size());
  uint64_t written = head.size();

  std::vector<uint8_t> raw(archive::kChunkSize);
  uint32_t crc = 0;
  uint64_t done = 0;
  while (done < length) {
    const size_t want = size_t(std::min<uint64_t>(archive::kChunkSize, length - done));
    size_t got = 0;
    // A source may return less than it was asked for; filling the chunk here keeps every chunk but
    // the last at full size.
    while (got < want) {
      size_t n = source(raw.data() + got, want - got);
      if (n == 0) RaiseEngineError(DORV_READERR);  // the file is shorter than it said
      got += n;
    }
    // Carried from chunk to chunk over the raw bytes, so the final value covers the whole file and
    // not its deflated form.
    crc = Crc32(raw.data(), want, crc);
    std::vector<uint8_t> stored = DeflateBuffer(raw.data(), want);
    // The reader rejects a larger stored chunk, so one must never be written.
    if (stored.size() > archive::kMaxStoredChunk) RaiseEngineError(DORV_COMPRESS);
    std::vector<uint8_t> chunkHead;
    PutU32(chunkHead, uint32_t(want));
    PutU32(chunkHead, uint32_t(stored.size()));
    Put(chunkHead.data(), chunkHead.size());
    Put(stored.data(), stored.size());
    written += chunkHead.size() + stored.size();
    done += want;
  }
  std::vector<uint8_t> tail;
  PutU32(tail, crc);
  Put(tail.data(), tail.size());
  return written + tail.size();
}

void TArchiveWriter::Finish() {
  // Fewer files than the header promised would make an archive the reader can't finish.
  if (remaining_ != 0) RaiseEngineError(DORV_COMPRESS);
  Put(archive::kEndMarker, sizeof archive::kEndMarker);
  // Brings out write errors still hidden in the stream's buffer before success is reported.
  out_.flush();
  if (!out_) RaiseEngineError(DORV_WRITEERR);
}

// --- reader ------------------------------------------------------------------------------------

TArchiveReader::TArchiveReader(std::istream& in) : in_(in) {
  uint8_t header[archive::kHeaderSize];
  Get(header, sizeof header);
  if (std::memcmp(header + archive::kMagicOffset, archive::kMagic, sizeof archive::kMagic) != 0) Damaged();
  if (GetU32(header + archive::kHeaderCrcOffset) != Crc32(header, archive::kHeaderCrcOffset)) Damaged();
  const uint16_t version = uint16_t(header[archive::kVersionOffset] | header[archive::kVersionOffset + 1] << 8);
  if (version != archive::kVersion) Damaged();
  fileCount_ = uint16_t(header[archive::kFileCountOffset] | header[archive::kFileCountOffset + 1] << 8);
  if (fileCount_ == 0 || fileCount_ > archive::kMaxFiles) Damaged();
}

void TArchiveReader::Get(void* data, size_t size) {
  in_.read(static_cast<char*>(data), std::streamsize(size));
  // A short read means the archive ends early, so it counts as damage.
  if (size_t(in_.gcount()) != size) Damaged();
}

// Must be followed by ReadFile before the next call, since the stream then stands at the file's
// first chunk.
bool TArchiveReader::NextFile(std::string& name, uint64_t& length) {
  if (pending_) Damaged();  // the caller skipped a file's contents
  if (read_ == fileCount_) {
    char marker[sizeof archive::kEndMarker];
    Get(marker, sizeof marker);
    if (std::memcmp(marker, archive::kEndMarker, sizeof marker) != 0) Damaged();
    if (in_.peek() != std::istream::traits_type::eof()) Damaged();
    return false;
  }
  uint8_t n = 0;
  Get(&n, 1);
  name.assign(n, '\0');
  if (n > 0) Get(name.data(), n);
  if (ArchivedFileExtension(name).empty()) Damaged();
  uint8_t len[8];
  Get(len, sizeof len);
  length = length_ = GetU64(len);
  // A table file never passes 4,000,000,000 bytes.
  if (length_ > 4000000000ULL) Damaged();
  ++read_;
  pending_ = true;
  return true;
}

void TArchiveReader::ReadFile(const TArchiveSink& sink) {
  if (!pending_) Damaged();
  // Cleared before reading, so a second ReadFile for the same file raises instead of taking the
  // next file's bytes as chunks.
  pending_ = false;
  std::vector<uint8_t> stored;
  uint32_t crc = 0;
  uint64_t done = 0;
  while (done < length_) {
    uint8_t head[archive::kChunkHeaderSize];
    Get(head, sizeof head);
    const uint32_t rawLength = GetU32(head);
    const uint32_t storedLength = GetU32(head + 4);
    // Both lengths are checked before a buffer is sized from them. A raw length of 0 would make no
    // progress, and the subtraction can't wrap because done is below length_ here.
    if (rawLength == 0 || rawLength > archive::kChunkSize || rawLength > length_ - done) Damaged();
    if (storedLength == 0 || storedLength > archive::kMaxStoredChunk) Damaged();
    stored.resize(storedLength);
    Get(stored.data(), storedLength);
    std::vector<uint8_t> raw = InflateBuffer(stored.data(), storedLength, rawLength);
    crc = Crc32(raw.data(), raw.size(), crc);
    sink(raw.data(), raw.size());
    done += rawLength;
  }
  uint8_t tail[4];
  Get(tail, sizeof tail);
  if (GetU32(tail) != crc) Damaged();
}

}  // namespace dorv::tools
