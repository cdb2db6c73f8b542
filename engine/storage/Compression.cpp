#include "engine/storage/Compression.h"

#include <zlib.h>

#include <climits>

#include "engine/base/EngineError.h"

namespace dorv {

namespace {

// zlib counts in uInt; larger buffers are fed in pieces of this size.
constexpr size_t kPiece = size_t(1) << 30;

uInt PieceOf(size_t remaining) { return static_cast<uInt>(remaining < kPiece ? remaining : kPiece); }

// Inflates into `out`, whose size is the most that may come out. Returns the bytes produced, or
// raises when the stream is damaged, truncated or would produce more than out.size() bytes.
size_t InflateInto(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& full) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) RaiseEngineError(DORV_UNCOMPRESS);
  size_t inDone = 0;
  size_t outDone = 0;
  int rc = Z_OK;
  full = false;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && inDone < size) {
      z.next_in = const_cast<Bytef*>(data + inDone);
      z.avail_in = PieceOf(size - inDone);
      inDone += z.avail_in;
    }
    if (z.avail_out == 0) {
      if (outDone == out.size()) {
        full = true;
        break;
      }
      z.next_out = out.data() + outDone;
      z.avail_out = PieceOf(out.size() - outDone);
      outDone += z.avail_out;
    }
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && inDone == size) break;  // the input ended before the stream did
      rc = Z_OK;                                     // needs more input or room
    }
  }
  const size_t produced = outDone - z.avail_out;
  inflateEnd(&z);
  if (full) return produced;
  if (rc != Z_STREAM_END) RaiseEngineError(DORV_UNCOMPRESS);
  // Bytes after the end of the stream are not part of it: the buffer is damaged.
  if (z.avail_in != 0 || inDone != size) RaiseEngineError(DORV_UNCOMPRESS);
  return produced;
}

}  // namespace

std::vector<uint8_t> DeflateBuffer(const uint8_t* data, size_t size, int level) {
  if (level < -1 || level > 9) RaiseEngineError(DORV_COMPRESS);
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) RaiseEngineError(DORV_COMPRESS);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(size < ULONG_MAX ? size : ULONG_MAX)) + 64);
  size_t inDone = 0;
  size_t outDone = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && inDone < size) {
      z.next_in = const_cast<Bytef*>(data + inDone);
      z.avail_in = PieceOf(size - inDone);
      inDone += z.avail_in;
    }
    if (z.avail_out == 0) {
      if (outDone == out.size()) out.resize(out.size() + out.size() / 2 + 4096);
      z.next_out = out.data() + outDone;
      z.avail_out = PieceOf(out.size() - outDone);
      outDone += z.avail_out;
    }
    rc = deflate(&z, inDone == size && z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      RaiseEngineError(DORV_COMPRESS);
    }
  }
  out.resize(outDone - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::vector<uint8_t> InflateBuffer(const uint8_t* data, size_t size, size_t expectedSize) {
  // One spare byte shows a stream that would give more than expected.
  std::vector<uint8_t> out(expectedSize + 1);
  bool full = false;
  size_t produced = InflateInto(data, size, out, full);
  if (full || produced != expectedSize) RaiseEngineError(DORV_UNCOMPRESS);
  out.resize(produced);
  return out;
}

std::vector<uint8_t> InflateBuffer(const uint8_t* data, size_t size) {
  size_t capacity = size * 4 + 4096;
  for (;;) {
    if (capacity > kMaxInflatedSize + 1) capacity = kMaxInflatedSize + 1;
    std::vector<uint8_t> out(capacity);
    bool full = false;
    size_t produced = InflateInto(data, size, out, full);
    if (!full) {
      out.resize(produced);
      return out;
    }
    if (capacity > kMaxInflatedSize) RaiseEngineError(DORV_UNCOMPRESS);
    capacity *= 4;
  }
}

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  uLong c = crc;
  while (size > 0) {
    uInt n = PieceOf(size);
    c = crc32(c, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace dorv
