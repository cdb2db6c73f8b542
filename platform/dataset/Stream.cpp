/*
 * Measures and drains a stream through its virtual Seek and Read, and implements the in-memory
 * stream as a byte vector plus a position. Seek limits the position only at zero, so it may lie
 * past the end, where Read yields nothing.
 */
#include "platform/dataset/Stream.h"

#include <algorithm>
#include <cstring>

namespace dorv {

int64_t TStream::Size() {
  const int64_t here = Position();
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(here, TSeekOrigin::soBeginning);
  return end;
}

std::string TStream::ReadRest() {
  const int64_t here = Position();
  const int64_t size = Size();
  std::string out;
  if (size > here) {
    out.resize(size_t(size - here));
    // The second resize drops the tail that a short Read left unfilled.
    out.resize(Read(out.data(), out.size()));
  }
  return out;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  const size_t n = position_ < bytes_.size() ? std::min(count, bytes_.size() - position_) : 0;
  if (n) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  // With 4 bytes and position 6, writing 3 grows the vector to 9; bytes 4 and 5 become zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  if (count) std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = int64_t(position_);
  if (origin == TSeekOrigin::soEnd) base = int64_t(bytes_.size());
  position_ = size_t(std::max<int64_t>(0, base + offset));
  return int64_t(position_);
}

}  // namespace dorv
