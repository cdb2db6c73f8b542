// Field and index descriptors of a table, the field type codes and the structure rules.
//
// A table's structure is stored as one 768-byte field descriptor per field in the data file and
// one 120-byte index descriptor per index in the index file header. TFieldDesc and TIndexDesc are
// plain values over those byte images: every accessor reads or writes its field at the named
// offset, so the image is exactly what goes to disk. TIndexDescriptors is the descriptor table of
// an index file header with the rules for defining and removing indexes; VerifyStructure checks
// a table read from disk. None of these classes is thread-safe; they belong to one table object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/base/FieldCodes.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/RecordFormat.h"
#include "platform/dataset/FieldTypes.h"

namespace dorv {

class TDataHeader;
class TCipher;

// Limits of a table structure.
namespace table_limits {
constexpr int kMaxFields = 1024;
constexpr int kMaxBlobFields = 128;
constexpr int kMaxDeclaredSize = 250;  // strings, bytes and variable bytes
constexpr int kMaxRecordSize = 65535;
constexpr int kMaxKeyFields = 16;
constexpr int kMaxSecondaryIndexes = 30;
constexpr int kMaxVerifiedSecondaryIndexes = 32;
constexpr int kBcdKeySize = 8;
}  // namespace table_limits

// Storage size of a value, derived from its type and declared size (0 for unknown types).
int FieldStorageSize(uint8_t type, uint8_t declaredSize);


struct TEngineFieldType {
  uint8_t type = 0;
  uint8_t subType = 0;
};

// The engine type and subtype of a data-set field type; {0, 0} when it cannot be stored.
TEngineFieldType EngineFieldType(TFieldType ft);
// Whether the definition's size is the declared size (strings and bytes) of the engine field.
bool FieldTypeTakesSize(TFieldType ft);

// ---------------------------------------------------------------------------------------------
// Field descriptor: 768 bytes; bytes not listed are zero on disk.
namespace field_desc {
constexpr int kNumber = 0;          // int16: the field's 1-based position
constexpr int kName = 2;            // string[30]
constexpr int kDescription = 33;    // string[50]
constexpr int kType = 84;           // byte
constexpr int kSubType = 85;        // byte
constexpr int kDeclaredSize = 86;   // byte: characters or bytes; 0 for other types
constexpr int kScale = 87;          // byte: BCD only
constexpr int kStorageSize = 88;    // byte (derived)
constexpr int kScaleCopy = 89;      // byte (derived)
constexpr int kOffset = 90;         // uint16: offset in the record
constexpr int kRequired = 92;       // byte
constexpr int kCharCase = 93;       // byte: 0 unchanged, 1 lower, 2 upper
constexpr int kMinValue = 94;       // string[50]
constexpr int kMaxValue = 145;      // string[50]
constexpr int kDefaultValue = 196;  // string[50]
constexpr int kComputed = 247;      // byte
constexpr int kWorking = 248;       // 248-767: reserved on disk, working data in memory
constexpr int kWorkingPosition = 248;  // int16 in memory: position found by a look-up
constexpr int kSize = 768;

constexpr int kNameLen = 30;
constexpr int kTextLen = 50;  // description, minimum, maximum, default
}  // namespace field_desc

enum class TCharCase : uint8_t { kUnchanged = 0, kLower = 1, kUpper = 2 };

class TFieldDesc {
 public:
  using Image = std::array<uint8_t, field_desc::kSize>;

  TFieldDesc() { image_.fill(0); }
  explicit TFieldDesc(const uint8_t* bytes);
  // A descriptor with number, name, type and declared size (scale for BCD) set.
  static TFieldDesc Make(int16_t number, const std::string& name, uint8_t type, uint8_t subType,
                         uint8_t declaredSize = 0, uint8_t scale = 0);

  Image& image() { return image_; }
  const Image& image() const { return image_; }
  const uint8_t* data() const { return image_.data(); }
  // The on-disk form: the working bytes are zero.
  Image DiskImage() const;

  int16_t Number() const { return le::I16(at(field_desc::kNumber)); }
  void SetNumber(int16_t v) { le::PutI16(at(field_desc::kNumber), v); }
  std::string Name() const { return le::ShortString(at(field_desc::kName), field_desc::kNameLen); }
  void SetName(const std::string& s) { le::PutShortString(at(field_desc::kName), field_desc::kNameLen, s); }
  std::string Description() const { return Text(field_desc::kDescription); }
  void SetDescription(const std::string& s) { SetText(field_desc::kDescription, s); }
  uint8_t Type() const { return image_[field_desc::kType]; }
  void SetType(uint8_t v) { image_[field_desc::kType] = v; }
  uint8_t SubType() const { return image_[field_desc::kSubType]; }
  void SetSubType(uint8_t v) { image_[field_desc::kSubType] = v; }
  uint8_t DeclaredSize() const { return image_[field_desc::kDeclaredSize]; }
  void SetDeclaredSize(uint8_t v) { image_[field_desc::kDeclaredSize] = v; }
  uint8_t Scale() const { return image_[field_desc::kScale]; }
  void SetScale(uint8_t v) { image_[field_desc::kScale] = v; }
  uint8_t StorageSize() const { return image_[field_desc::kStorageSize]; }
  uint8_t ScaleCopy() const { return image_[field_desc::kScaleCopy]; }
  uint16_t Offset() const { return le::U16(at(field_desc::kOffset)); }
  void SetOffset(uint16_t v) { le::PutU16(at(field_desc::kOffset), v); }
  bool Required() const { return image_[field_desc::kRequired] != 0; }
  void SetRequired(bool v) { image_[field_desc::kRequired] = v ? 1 : 0; }
  TCharCase CharCase() const { return TCharCase(image_[field_desc::kCharCase]); }
  void SetCharCase(TCharCase v) { image_[field_desc::kCharCase] = uint8_t(v); }
  std::string MinValue() const { return Text(field_desc::kMinValue); }
  void SetMinValue(const std::string& s) { SetText(field_desc::kMinValue, s); }
  std::string MaxValue() const { return Text(field_desc::kMaxValue); }
  void SetMaxValue(const std::string& s) { SetText(field_desc::kMaxValue, s); }
  std::string DefaultValue() const { return Text(field_desc::kDefaultValue); }
  void SetDefaultValue(const std::string& s) { SetText(field_desc::kDefaultValue, s); }
  bool Computed() const { return image_[field_desc::kComputed] != 0; }
  void SetComputed(bool v) { image_[field_desc::kComputed] = v ? 1 : 0; }
  // The position stored in a copy handed out by a look-up (working bytes).
  int16_t Position() const { return le::I16(at(field_desc::kWorkingPosition)); }
  void SetPosition(int16_t v) { le::PutI16(at(field_desc::kWorkingPosition), v); }

  // Storage size and scale copy recomputed from type, declared size and scale.
  void DeriveSizes();
  bool IsBlob() const { return Type() == field_type::kBlob; }
  bool IsAutoInc() const {
    return Type() == field_type::kInteger && SubType() == field_subtype::kAutoInc;
  }
  // Auto-increment fields live in the record header and computed fields nowhere.
  bool TakesRecordSpace() const { return !IsAutoInc() && !Computed(); }

 private:
  std::string Text(int off) const { return le::ShortString(at(off), field_desc::kTextLen); }
  void SetText(int off, const std::string& s) { le::PutShortString(at(off), field_desc::kTextLen, s); }
  uint8_t* at(int off) { return image_.data() + off; }
  const uint8_t* at(int off) const { return image_.data() + off; }
  Image image_;
};

// Whether a default, minimum or maximum text is a valid value of the field's type.
bool ValidValueText(const TFieldDesc& field, const std::string& text);

// ---------------------------------------------------------------------------------------------
// Index descriptor: 120 bytes, named in IndexFormat.h.

enum class TKeyCompression : uint8_t { kNone = 0, kDuplicates = 1, kTrailing = 2, kFull = 3 };

class TIndexDesc {
 public:
  using Image = std::array<uint8_t, index_desc::kSize>;

  TIndexDesc() { image_.fill(0); }
  explicit TIndexDesc(const uint8_t* bytes);

  Image& image() { return image_; }
  const Image& image() const { return image_; }
  const uint8_t* data() const { return image_.data(); }
  void Clear() { image_.fill(0); }

  std::string Name() const { return le::ShortString(at(index_desc::kName), index_desc::kNameLen); }
  void SetName(const std::string& s) { le::PutShortString(at(index_desc::kName), index_desc::kNameLen, s); }
  int16_t KeyLength() const { return le::I16(at(index_desc::kKeyLength)); }
  void SetKeyLength(int16_t v) { le::PutI16(at(index_desc::kKeyLength), v); }
  bool Descending() const { return image_[index_desc::kDescending] != 0; }
  void SetDescending(bool v);  // also sets every per-field flag
  bool CaseInsensitive() const { return image_[index_desc::kCaseInsensitive] != 0; }
  void SetCaseInsensitive(bool v) { image_[index_desc::kCaseInsensitive] = v ? 1 : 0; }
  bool Unique() const { return image_[index_desc::kUnique] != 0; }
  void SetUnique(bool v) { image_[index_desc::kUnique] = v ? 1 : 0; }
  TKeyCompression Compression() const { return TKeyCompression(image_[index_desc::kCompression]); }
  void SetCompression(TKeyCompression v) { image_[index_desc::kCompression] = uint8_t(v); }
  uint8_t KeyFieldCount() const { return image_[index_desc::kKeyFieldCount]; }
  bool FieldDescending(int i) const { return image_[index_desc::kFieldDescending + i] != 0; }
  int16_t KeyField(int i) const { return le::I16(at(index_desc::kKeyFields + 2 * i)); }
  // Sets count, numbers and per-field descending flags; entries beyond the count become 0.
  // More than 16 fields keep only the count, which the index rules refuse.
  void SetKeyFields(const std::vector<int16_t>& fields);
  int32_t RootPage() const { return le::I32(at(index_desc::kRootPage)); }
  void SetRootPage(int32_t v) { le::PutI32(at(index_desc::kRootPage), v); }
  int32_t FreeListHead() const { return le::I32(at(index_desc::kFreeListHead)); }
  void SetFreeListHead(int32_t v) { le::PutI32(at(index_desc::kFreeListHead), v); }
  int32_t ParameterPage() const { return le::I32(at(index_desc::kParameterPage)); }
  void SetParameterPage(int32_t v) { le::PutI32(at(index_desc::kParameterPage), v); }
  bool NoRecordCounts() const { return image_[index_desc::kNoRecordCounts] != 0; }
  void SetNoRecordCounts(bool v) { image_[index_desc::kNoRecordCounts] = v ? 1 : 0; }
  bool Temporary() const { return image_[index_desc::kTemporary] != 0; }
  void SetTemporary(bool v) { image_[index_desc::kTemporary] = v ? 1 : 0; }

 private:
  uint8_t* at(int off) { return image_.data() + off; }
  const uint8_t* at(int off) const { return image_.data() + off; }
  Image image_;
};

// Descriptor 32 as every table stores it: "Sys Text", key length 68, compression 3, no options,
// and the text-indexed fields as its key fields. Tables written before it said compression 0;
// their word pages are read the same way.
TIndexDesc MakeTextIndexDesc(const std::vector<int16_t>& fields);
// Gives a descriptor 32 the stored name, key length and compression, keeping its fields and pages.
void SetTextIndexLayout(TIndexDesc& desc);

// The index descriptors of a table with the rules that define and remove indexes. Errors name
// the table given to each call.
class TIndexDescriptors {
 public:
  TIndexDescriptors() = default;

  // Reads or writes the secondary count, the 33 descriptors and the no-reuse flag of an index
  // file header image (other header bytes are left alone).
  void Decode(const uint8_t* header);
  void Encode(uint8_t* header) const;

  int IndexCount() const { return secondaryCount_; }
  bool NoReuse() const { return noReuse_; }
  void SetNoReuse(bool v) { noReuse_ = v; }
  const TIndexDesc& GetIndexDesc(int n) const { return descs_.at(size_t(n)); }
  TIndexDesc& IndexDesc(int n) { return descs_.at(size_t(n)); }
  void SetIndexDesc(int n, const TIndexDesc& desc) { descs_.at(size_t(n)) = desc; }
  void SetSecondaryCount(int n) { secondaryCount_ = n; }

  void SetPrimaryIndex(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields,
                       const std::string& table);
  // Returns the new index number (1-30).
  int AddIndex(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields, const std::string& table);
  void RemoveIndex(int n, bool shift);
  // Takes name and key fields only.
  void RenameIndexDesc(int n, const TIndexDesc& desc);
  // Secondary indexes, compared trimmed and case-insensitively.
  bool IndexExists(const std::string& name) const;
  int32_t RootPage(int n) const { return descs_.at(size_t(n)).RootPage(); }
  void SetRootPage(int n, int32_t page) { descs_.at(size_t(n)).SetRootPage(page); }
  int32_t ParameterPage(int n) const { return descs_.at(size_t(n)).ParameterPage(); }
  void SetParameterPage(int n, int32_t page) { descs_.at(size_t(n)).SetParameterPage(page); }

 private:
  std::array<TIndexDesc, kIndexDescCount> descs_{};
  int secondaryCount_ = 0;
  bool noReuse_ = false;
};

// Whether a field or index name starts as a name must: a letter, '_' or a byte 128-254.
bool ValidNameStart(const std::string& name);
// Trimmed, case-insensitive name comparison.
bool SameName(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------------------------
// What a new table is made of.
struct TTableStructure {
  std::vector<TFieldDesc> fields;
  TIndexDesc primaryIndex;
  std::vector<TIndexDesc> secondaryIndexes;
  TIndexDesc textIndex;
  int16_t languageId = 0;
  int16_t sortId = 0;
  int16_t userMajorVersion = 1;
  int16_t userMinorVersion = 0;
  uint32_t blobBlockSize = 512;
  bool encrypted = false;
  std::string description;
  std::string password;
};

// The data part of creating a table: fills the header and the field descriptors (sizes and
// offsets derived). An encrypted structure needs the cipher.
void BuildDataStructure(const TTableStructure& structure, const std::string& table,
                        const TCipher* cipher, TDataHeader& header, std::vector<TFieldDesc>& fields);

// Description and password of the header, enciphered when the header says so (the password is
// kept only for encrypted tables). The cipher may be null only for tables that are not encrypted.
void SetHeaderTexts(TDataHeader& header, const std::string& description, const std::string& password,
                    const TCipher* cipher);
std::string HeaderDescription(const TDataHeader& header, const TCipher* cipher);
std::string HeaderPassword(const TDataHeader& header, const TCipher* cipher);

// The index file header as VerifyStructure sees it.
struct TIndexHeaderInfo {
  uint8_t version = index_header::kFormatVersion;
  int secondaryCount = 0;  // as stored, before any range check
  TIndexDescriptors descriptors;
  int32_t nextPage = 1;
  uint8_t noReuseByte = 0;  // as stored
  int32_t liveRecords = 0;
  static TIndexHeaderInfo Decode(const uint8_t* header);
};

struct TVerifyInput {
  const TDataHeader* header = nullptr;
  const std::vector<TFieldDesc>* fields = nullptr;  // as read (deciphered), 1-based order
  int64_t dataFileSize = 0;
  const TIndexHeaderInfo* index = nullptr;          // null when the index file was just recreated
  std::function<bool(int16_t languageId, int16_t sortId)> localeInstalled;
};

// Raises DORV_OLDVERSION, DORV_CANNOTLOADLDDRV or DORV_HEADERCORRUPT with the table's name.
void VerifyStructure(const TVerifyInput& in, const std::string& table);

}  // namespace dorv
