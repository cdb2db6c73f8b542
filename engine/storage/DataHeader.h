// TDataHeader: the 127-byte header at the start of a table's data file.
//
// The header holds the table-wide counters (change count, free list, slot count, auto-increment
// and BLOB value counters) and settings (BLOB block size, locale, user versions, description and
// password). It is a plain value: the byte image is the state, and every accessor reads or writes
// its field at the named offset, so what is written to disk is exactly what the accessors see.
// Byte +111 doubles as the in-memory "header changed" flag of the data file. Not thread-safe; the
// owning TDataFile is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/base/ByteOrder.h"

namespace dorv {

namespace data_header {
// Offsets and widths of the 127-byte data file header (all integers little-endian).
constexpr int kChangeCount = 0;      // int32
constexpr int kBlobBlockSize = 4;    // uint32; 0 means 512
constexpr int kVersion = 8;          // byte; always 5
constexpr int kFirstFree = 9;        // int32; 0 = no free slot
constexpr int kNextRecord = 13;      // int32; slot count + 1
constexpr int kLastAutoInc = 17;     // int32
constexpr int kRecordSize = 21;      // uint16
constexpr int kFieldCount = 23;      // uint16
constexpr int kBlobFieldCount = 25;  // uint16
constexpr int kLastWrite = 27;       // float64: day count since 1899-12-30 minus 693,594
constexpr int kDescription = 35;     // string[50]
constexpr int kEncrypted = 86;       // byte
constexpr int kPassword = 87;        // string[15]
constexpr int kLanguageId = 103;     // int16
constexpr int kSortId = 105;         // int16
constexpr int kUserMajor = 107;      // int16
constexpr int kUserMinor = 109;      // int16
constexpr int kHeaderDirty = 111;    // byte
constexpr int kLastBlobNumber = 112; // int32
constexpr int kEngineVersion = 116;  // int64 fixed point, four decimals
constexpr int kReserved = 124;       // 3 bytes, zero
constexpr int kSize = 127;

constexpr int kDescriptionLen = 50;
constexpr int kPasswordLen = 15;
constexpr uint8_t kFormatVersion = 5;
constexpr int64_t kEngineVersionValue = 33000;  // 3.30
constexpr uint32_t kDefaultBlobBlockSize = 512;
}  // namespace data_header

class TDataHeader {
 public:
  using Image = std::array<uint8_t, data_header::kSize>;

  TDataHeader() { image_.fill(0); }
  explicit TDataHeader(const Image& image) : image_(image) {}

  Image& image() { return image_; }
  const Image& image() const { return image_; }
  uint8_t* data() { return image_.data(); }
  const uint8_t* data() const { return image_.data(); }
  void Clear() { image_.fill(0); }

  int32_t ChangeCount() const { return le::I32(at(data_header::kChangeCount)); }
  void SetChangeCount(int32_t v) { le::PutI32(at(data_header::kChangeCount), v); }
  uint32_t RawBlobBlockSize() const { return le::U32(at(data_header::kBlobBlockSize)); }
  // The block size in use: a stored 0 means 512.
  uint32_t BlobBlockSize() const {
    uint32_t s = RawBlobBlockSize();
    return s == 0 ? data_header::kDefaultBlobBlockSize : s;
  }
  void SetBlobBlockSize(uint32_t v) { le::PutU32(at(data_header::kBlobBlockSize), v); }
  uint8_t Version() const { return image_[data_header::kVersion]; }
  void SetVersion(uint8_t v) { image_[data_header::kVersion] = v; }
  int32_t FirstFree() const { return le::I32(at(data_header::kFirstFree)); }
  void SetFirstFree(int32_t v) { le::PutI32(at(data_header::kFirstFree), v); }
  int32_t NextRecord() const { return le::I32(at(data_header::kNextRecord)); }
  void SetNextRecord(int32_t v) { le::PutI32(at(data_header::kNextRecord), v); }
  int32_t LastAutoInc() const { return le::I32(at(data_header::kLastAutoInc)); }
  void SetLastAutoInc(int32_t v) { le::PutI32(at(data_header::kLastAutoInc), v); }
  uint16_t RecordSize() const { return le::U16(at(data_header::kRecordSize)); }
  void SetRecordSize(uint16_t v) { le::PutU16(at(data_header::kRecordSize), v); }
  uint16_t FieldCount() const { return le::U16(at(data_header::kFieldCount)); }
  void SetFieldCount(uint16_t v) { le::PutU16(at(data_header::kFieldCount), v); }
  uint16_t BlobFieldCount() const { return le::U16(at(data_header::kBlobFieldCount)); }
  void SetBlobFieldCount(uint16_t v) { le::PutU16(at(data_header::kBlobFieldCount), v); }
  double LastWrite() const { return le::F64(at(data_header::kLastWrite)); }
  void SetLastWrite(double v) { le::PutF64(at(data_header::kLastWrite), v); }
  // Raw (possibly enciphered) description and password slots.
  std::string RawDescription() const {
    return le::ShortString(at(data_header::kDescription), data_header::kDescriptionLen);
  }
  void SetRawDescription(const std::string& s) {
    le::PutShortString(at(data_header::kDescription), data_header::kDescriptionLen, s);
  }
  bool Encrypted() const { return image_[data_header::kEncrypted] != 0; }
  void SetEncrypted(bool v) { image_[data_header::kEncrypted] = v ? 1 : 0; }
  std::string RawPassword() const {
    return le::ShortString(at(data_header::kPassword), data_header::kPasswordLen);
  }
  void SetRawPassword(const std::string& s) {
    le::PutShortString(at(data_header::kPassword), data_header::kPasswordLen, s);
  }
  int16_t LanguageId() const { return le::I16(at(data_header::kLanguageId)); }
  void SetLanguageId(int16_t v) { le::PutI16(at(data_header::kLanguageId), v); }
  int16_t SortId() const { return le::I16(at(data_header::kSortId)); }
  void SetSortId(int16_t v) { le::PutI16(at(data_header::kSortId), v); }
  int16_t UserMajor() const { return le::I16(at(data_header::kUserMajor)); }
  void SetUserMajor(int16_t v) { le::PutI16(at(data_header::kUserMajor), v); }
  int16_t UserMinor() const { return le::I16(at(data_header::kUserMinor)); }
  void SetUserMinor(int16_t v) { le::PutI16(at(data_header::kUserMinor), v); }
  bool HeaderDirty() const { return image_[data_header::kHeaderDirty] != 0; }
  void SetHeaderDirty(bool v) { image_[data_header::kHeaderDirty] = v ? 1 : 0; }
  int32_t LastBlobNumber() const { return le::I32(at(data_header::kLastBlobNumber)); }
  void SetLastBlobNumber(int32_t v) { le::PutI32(at(data_header::kLastBlobNumber), v); }
  int64_t EngineVersion() const { return le::I64(at(data_header::kEngineVersion)); }
  void SetEngineVersion(int64_t v) { le::PutI64(at(data_header::kEngineVersion), v); }

  // The header area: header plus field descriptors; the record area starts here.
  int64_t RecordAreaOffset() const;

 private:
  uint8_t* at(int off) { return image_.data() + off; }
  const uint8_t* at(int off) const { return image_.data() + off; }
  Image image_;
};

// The counter step shared by the auto-increment and BLOB value counters: after 2,147,483,647
// the next value is 1.
int32_t NextCounterValue(int32_t last);

// The local date and time now, in the header's last-write encoding.
double HeaderTimestampNow();

}  // namespace dorv
