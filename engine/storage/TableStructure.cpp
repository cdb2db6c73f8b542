#include "engine/storage/TableStructure.h"

#include <algorithm>
#include <cstring>

#include "engine/base/EngineError.h"
#include "engine/base/TextFormats.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/IndexFile.h"

namespace dorv {

namespace {

[[noreturn]] void Raise(uint16_t code, const std::string& table, const std::string& field = {},
                        const std::string& index = {}) {
  RaiseEngineError(code, {.table = table, .field = field, .index = index});
}

// Bytes are compared as unsigned, so characters from 128 up are not taken for blanks. A text of
// blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= ' ') ++b;
  while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Only a to z change. Bytes from 128 up stay as they are, so names that differ in the case of an
// accented letter count as different.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Text that does not parse and a number outside the bounds both give false.
bool IntegerInRange(const std::string& text, int64_t lo, int64_t hi) {
  const auto v = TryParseIntegerText(text);
  return v && *v >= lo && *v <= hi;
}

}  // namespace

// The declared size matters only for strings and the two byte types: a string declared as 20 takes
// 21 bytes, kBytes declared as 20 takes 20. A type without a case here gives 0.
int FieldStorageSize(uint8_t type, uint8_t declaredSize) {
  switch (type) {
    case field_type::kString: return declaredSize + 1;
    case field_type::kDate: return 4;
    case field_type::kBlob: return 8;
    case field_type::kBoolean: return 2;
    case field_type::kSmallInt: return 2;
    case field_type::kInteger: return 4;
    case field_type::kFloat: return 8;
    case field_type::kBcd: return 34;
    case field_type::kBytes: return declaredSize;
    case field_type::kTime: return 4;
    case field_type::kTimestamp: return 8;
    case field_type::kWord: return 2;
    case field_type::kUnsignedInt: return 4;
    case field_type::kExtended: return 10;
    case field_type::kVarBytes: return declaredSize;
    case field_type::kLargeInt: return 8;
    default: return 0;
  }
}

// Several field types share one engine type, so the mapping cannot be reversed from the type
// alone: ftCurrency and ftFloat both give kFloat and differ only in the subtype. Unmapped types
// give {0, 0}.
TEngineFieldType EngineFieldType(TFieldType ft) {
  using namespace field_type;
  using namespace field_subtype;
  switch (ft) {
    case ftString: case ftGuid: return {kString, 0};
    case ftSmallint: return {kSmallInt, 0};
    case ftInteger: return {kInteger, 0};
    case ftWord: return {kWord, 0};
    case ftBoolean: return {kBoolean, 0};
    case ftFloat: return {kFloat, 0};
    case ftCurrency: return {kFloat, kCurrency};
    case ftBCD: return {kBcd, 0};
    case ftDate: return {kDate, 0};
    case ftTime: return {kTime, 0};
    case ftDateTime: return {kTimestamp, 0};
    case ftBytes: return {kBytes, 0};
    case ftVarBytes: return {kVarBytes, 0};
    case ftAutoInc: return {kInteger, kAutoInc};
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftOraBlob: case ftOraClob: return {kBlob, 0};
    case ftMemo: return {kBlob, kMemo};
    case ftGraphic: return {kBlob, kGraphic};
    case ftFmtMemo: return {kBlob, kFormattedMemo};
    case ftTypedBinary: return {kBlob, kTypedBinary};
    case ftFixedChar: return {kString, kFixedChar};
    case ftWideString: return {kString, kWideString};
    case ftLargeint: return {kLargeInt, 0};
    case ftCursor: return {kCursor, 0};
    case ftADT: return {kAdt, 0};
    case ftArray: return {kArray, 0};
    case ftReference: return {kReference, 0};
    case ftDataSet: return {kDataSet, 0};
    default: return {0, 0};
  }
}

bool FieldTypeTakesSize(TFieldType ft) {
  return ft == ftString || ft == ftBytes || ft == ftVarBytes || ft == ftFixedChar;
}

// --- TFieldDesc ------------------------------------------------------------------------------

TFieldDesc::TFieldDesc(const uint8_t* bytes) { std::memcpy(image_.data(), bytes, image_.size()); }

// The storage size and the offset are not set here; BuildDataStructure derives them once all
// fields are known.
TFieldDesc TFieldDesc::Make(int16_t number, const std::string& name, uint8_t type, uint8_t subType,
                            uint8_t declaredSize, uint8_t scale) {
  TFieldDesc d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetType(type);
  d.SetSubType(subType);
  d.SetDeclaredSize(declaredSize);
  d.SetScale(scale);
  return d;
}

TFieldDesc::Image TFieldDesc::DiskImage() const {
  Image out = image_;
  // Everything from kWorking to the end is cleared in a copy, so working values stay out of the
  // image while the descriptor itself keeps them.
  std::fill(out.begin() + field_desc::kWorking, out.end(), uint8_t(0));
  return out;
}

// Must run again after the type, declared size or scale changes, because the setters' results are
// copied into these bytes and record offsets are summed from the storage size.
void TFieldDesc::DeriveSizes() {
  image_[field_desc::kStorageSize] = uint8_t(FieldStorageSize(Type(), DeclaredSize()));
  image_[field_desc::kScaleCopy] = Scale();
}

// Texts follow the engine's value text forms, the same the cursor uses to apply them.
bool ValidValueText(const TFieldDesc& field, const std::string& raw) {
  // Only the keyword comparison ignores case and surrounding blanks; the parsers and the length
  // test below get the raw text.
  const std::string upper = Upper(Trim(raw));
  using namespace field_type;
  switch (field.Type()) {
    case kString: case kBytes: case kVarBytes: return raw.size() <= field.DeclaredSize();
    // A BLOB field accepts no value text but the empty one.
    case kBlob: return raw.empty();
    case kBoolean: return TryParseBooleanText(raw).has_value();
    case kSmallInt: return IntegerInRange(raw, INT16_MIN, INT16_MAX);
    case kWord: return IntegerInRange(raw, 0, UINT16_MAX);
    case kInteger: return IntegerInRange(raw, INT32_MIN, INT32_MAX);
    case kUnsignedInt: return IntegerInRange(raw, 0, UINT32_MAX);
    case kLargeInt: return TryParseIntegerText(raw).has_value();
    case kFloat: case kExtended: return TryParseFloatText(raw).has_value();
    case kBcd: return TryParseDecimalText(raw).has_value();
    case kDate: return upper == "CURRENT_DATE" || TryParseDateText(raw).has_value();
    case kTime: return upper == "CURRENT_TIME" || TryParseTimeText(raw).has_value();
    case kTimestamp:
      // A timestamp takes all three keywords, while a date or a time takes only its own.
      return upper == "CURRENT_TIMESTAMP" || upper == "CURRENT_DATE" || upper == "CURRENT_TIME" ||
             TryParseTimestampText(raw).has_value();
    default: return false;
  }
}

// --- TIndexDesc ------------------------------------------------------------------------------

TIndexDesc::TIndexDesc(const uint8_t* bytes) { std::memcpy(image_.data(), bytes, image_.size()); }

// The flag for the whole index and the flag of every key position are set alike, unused positions
// included.
void TIndexDesc::SetDescending(bool v) {
  image_[index_desc::kDescending] = v ? 1 : 0;
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i)
    image_[index_desc::kFieldDescending + i] = v ? 1 : 0;
}

void TIndexDesc::SetKeyFields(const std::vector<int16_t>& fields) {
  // The count is capped at 255 so that it cannot wrap in its byte: 300 fields would otherwise be
  // stored as 44. It may still exceed kMaxKeyFields, which lets SetPrimaryIndex and AddIndex
  // refuse the descriptor although the surplus numbers are not stored.
  image_[index_desc::kKeyFieldCount] = uint8_t(std::min<size_t>(fields.size(), 255));
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i)
    le::PutI16(at(index_desc::kKeyFields + 2 * i), size_t(i) < fields.size() ? fields[i] : 0);
}

// --- names -----------------------------------------------------------------------------------

TIndexDesc MakeTextIndexDesc(const std::vector<int16_t>& fields) {
  TIndexDesc d;
  d.SetKeyFields(fields);
  SetTextIndexLayout(d);
  return d;
}

// Sets only the name, key length and compression, so the key fields already in the descriptor
// survive.
void SetTextIndexLayout(TIndexDesc& desc) {
  desc.SetName("Sys Text");
  desc.SetKeyLength(int16_t(kTextKeyLength));
  desc.SetCompression(TKeyCompression::kFull);
}

bool ValidNameStart(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned value lets bytes 128 to 254 start a name; 255 is refused. Later characters are
  // not examined.
  const uint8_t c = uint8_t(name[0]);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

bool SameName(const std::string& a, const std::string& b) {
  return Upper(Trim(a)) == Upper(Trim(b));
}

// --- TIndexDescriptors -----------------------------------------------------------------------

void TIndexDescriptors::Decode(const uint8_t* header) {
  // The count is taken as stored, without a range check, and all kIndexDescCount descriptors are
  // read whatever it says. VerifyIndexHeader checks the count before it walks the secondary
  // indexes.
  secondaryCount_ = header[index_header::kSecondaryCount];
  for (int i = 0; i < kIndexDescCount; ++i)
    descs_[size_t(i)] = TIndexDesc(header + index_header::kDescriptors + i * index_desc::kSize);
  noReuse_ = header[index_header::kNoReuse] != 0;
}

// Writes only the count, the descriptors and the no-reuse flag; other header bytes, such as the
// version and next page, are left to the caller.
void TIndexDescriptors::Encode(uint8_t* header) const {
  header[index_header::kSecondaryCount] = uint8_t(secondaryCount_);
  for (int i = 0; i < kIndexDescCount; ++i)
    std::memcpy(header + index_header::kDescriptors + i * index_desc::kSize, descs_[size_t(i)].data(),
                index_desc::kSize);
  header[index_header::kNoReuse] = noReuse_ ? 1 : 0;
}

namespace {

const TFieldDesc* FieldByNumber(const std::vector<TFieldDesc>& fields, int16_t number) {
  for (const auto& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// A BLOB key field raises DORV_SEARCHCOLREQD with the field's and the index's names.
void CheckNoBlobKeyField(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields,
                         const std::string& table) {
  // A key field number that matches no field is passed over here. Both callers compare the field
  // count with kMaxKeyFields first, which keeps KeyField within its positions.
  for (int i = 0; i < desc.KeyFieldCount(); ++i) {
    const TFieldDesc* f = FieldByNumber(fields, desc.KeyField(i));
    if (f != nullptr && f->IsBlob()) Raise(DORV_SEARCHCOLREQD, table, f->Name(), desc.Name());
  }
}

}  // namespace

void TIndexDescriptors::SetPrimaryIndex(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields,
                                        const std::string& table) {
  // A key length other than 0 marks the primary index as defined, so the caller's descriptor must
  // carry its key length for a second definition to be refused.
  if (descs_[kPrimaryIndex].KeyLength() != 0) Raise(DORV_PRIMARYKEYREDEFINE, table);
  if (desc.KeyFieldCount() > table_limits::kMaxKeyFields) Raise(DORV_INDEXLIMIT, table);
  // No key fields means a table without a primary index: the descriptor is cleared and noReuse_
  // set, the one combination in which VerifyIndexHeader accepts an empty key.
  if (desc.KeyFieldCount() == 0) {
    descs_[kPrimaryIndex].Clear();
    noReuse_ = true;
    return;
  }
  CheckNoBlobKeyField(desc, fields, table);
  noReuse_ = false;
  TIndexDesc primary = desc;
  // The primary index has no name and is unique whatever the caller passed, as VerifyIndexHeader
  // demands when noReuse_ is off.
  primary.SetName("");
  primary.SetUnique(true);
  descs_[kPrimaryIndex] = primary;
}

int TIndexDescriptors::AddIndex(const TIndexDesc& desc, const std::vector<TFieldDesc>& fields,
                                const std::string& table) {
  // All checks come before the count changes, so a refused index leaves the set as it was.
  if (secondaryCount_ >= table_limits::kMaxSecondaryIndexes ||
      desc.KeyFieldCount() > table_limits::kMaxKeyFields)
    Raise(DORV_INDEXLIMIT, table);
  // Surrounding blanks do not count, so " ByName " is the existing ByName.
  const std::string name = desc.Name();
  if (Trim(name).empty()) Raise(DORV_INDEXNAMEREQUIRED, table);
  if (!ValidNameStart(Trim(name))) Raise(DORV_INVALIDINDEXNAME, table, {}, name);
  if (IndexExists(name)) Raise(DORV_INDEXEXISTS, table, {}, name);
  CheckNoBlobKeyField(desc, fields, table);
  // The count goes up first because position 0 belongs to the primary index: the first secondary
  // index gets number 1.
  const int n = ++secondaryCount_;
  descs_[size_t(n)] = desc;
  // A root page of 0 means no page yet, so a page number copied from another index cannot be
  // followed.
  descs_[size_t(n)].SetRootPage(0);
  return n;
}

// For the primary index only the flag changes and the descriptor stays. A secondary index is
// removed only with shift set: with four of them, removing 2 moves 3 to 2 and 4 to 3, clears 4 and
// leaves a count of 3. Index numbers above n that a caller still holds are then one too high.
void TIndexDescriptors::RemoveIndex(int n, bool shift) {
  if (n == kPrimaryIndex) {
    noReuse_ = true;
    return;
  }
  if (shift && n >= 1 && n <= secondaryCount_) {
    for (int i = n; i < secondaryCount_; ++i) descs_[size_t(i)] = descs_[size_t(i + 1)];
    descs_[size_t(secondaryCount_)].Clear();
    --secondaryCount_;
  }
}

// Only the name and the key field numbers come from desc; key length, uniqueness and pages stay.
// An n outside the array makes at() throw.
void TIndexDescriptors::RenameIndexDesc(int n, const TIndexDesc& desc) {
  TIndexDesc& d = descs_.at(size_t(n));
  d.SetName(desc.Name());
  std::vector<int16_t> keyFields;
  for (int i = 0; i < std::min<int>(desc.KeyFieldCount(), table_limits::kMaxKeyFields); ++i)
    keyFields.push_back(desc.KeyField(i));
  const bool descending = d.Descending();
  d.SetKeyFields(keyFields);
  // Gives every key position the direction of the whole index, so differing directions per field
  // do not survive this call.
  d.SetDescending(descending);
}

bool TIndexDescriptors::IndexExists(const std::string& name) const {
  // The limit matters for a count decoded from a file, which may be larger than the number of
  // secondary indexes allowed.
  for (int i = 1; i <= std::min(secondaryCount_, table_limits::kMaxSecondaryIndexes); ++i)
    if (SameName(descs_[size_t(i)].Name(), name)) return true;
  return false;
}

TIndexHeaderInfo TIndexHeaderInfo::Decode(const uint8_t* header) {
  TIndexHeaderInfo info;
  info.version = header[index_header::kVersion];
  info.secondaryCount = header[index_header::kSecondaryCount];
  info.descriptors.Decode(header);
  info.nextPage = le::I32(header + index_header::kNextPage);
  info.noReuseByte = header[index_header::kNoReuse];
  info.liveRecords = le::I32(header + index_header::kLiveRecords);
  return info;
}

// --- creating the data part of a table -------------------------------------------------------

void BuildDataStructure(const TTableStructure& s, const std::string& table, const TCipher* cipher,
                        TDataHeader& header, std::vector<TFieldDesc>& fields) {
  if (s.encrypted && cipher == nullptr)
    RaiseEngineError(DORV_NOTSUFFTABLERIGHTS, {.table = table, .message = kNoEncryptionKeyMessage});
  if (s.fields.size() > size_t(table_limits::kMaxFields)) Raise(DORV_FLDLIMIT, table);

  // 1. Settings.
  header.Clear();
  header.SetLanguageId(s.languageId);
  header.SetSortId(s.sortId);
  header.SetUserMajor(s.userMajorVersion);
  header.SetUserMinor(s.userMinorVersion);
  header.SetBlobBlockSize(s.blobBlockSize);
  header.SetEncrypted(s.encrypted);
  SetHeaderTexts(header, s.description, s.password, cipher);
  header.SetFieldCount(uint16_t(s.fields.size()));

  // 2. Descriptors, with their derived sizes and offsets.
  fields = s.fields;
  int blobFields = 0;
  uint32_t offset = record_image::kFields;
  for (auto& f : fields) {
    if (f.IsBlob() && ++blobFields > table_limits::kMaxBlobFields) Raise(DORV_BLOBLIMIT, table);
    f.DeriveSizes();
    if (f.IsAutoInc()) {
      f.SetOffset(record_image::kIdentity);
    } else if (f.Computed()) {
      f.SetOffset(0);
    } else {
      f.SetOffset(uint16_t(std::min<uint32_t>(offset, 0xFFFF)));
      offset += uint32_t(f.StorageSize()) + 1;
    }
  }
  header.SetBlobFieldCount(uint16_t(blobFields));

  // 3. Counters.
  header.SetVersion(data_header::kFormatVersion);
  header.SetFirstFree(0);
  header.SetNextRecord(1);
  header.SetLastAutoInc(0);

  // 4. Record size.
  if (offset > uint32_t(table_limits::kMaxRecordSize)) Raise(DORV_RECTOOBIG, table);
  header.SetRecordSize(uint16_t(offset));

  // 5. Change count.
  header.SetChangeCount(0);
}

void SetHeaderTexts(TDataHeader& header, const std::string& description, const std::string& password,
                    const TCipher* cipher) {
  // Texts are cut to their header length before enciphering, so no enciphered bytes are lost
  // afterwards.
  std::string desc = description.substr(0, data_header::kDescriptionLen);
  // A table that is not encrypted stores an empty password, whatever the caller gave.
  std::string pass = header.Encrypted() ? password.substr(0, data_header::kPasswordLen) : std::string();
  if (header.Encrypted() && cipher != nullptr) {
    cipher->Encipher(reinterpret_cast<uint8_t*>(desc.data()), desc.size(), TCipherArea::kHeaderDescription, 0);
    cipher->Encipher(reinterpret_cast<uint8_t*>(pass.data()), pass.size(), TCipherArea::kHeaderPassword, 0);
  }
  header.SetRawDescription(desc);
  header.SetRawPassword(pass);
}

// Uses the same area and position 0 as SetHeaderTexts, which deciphering depends on. Without a
// cipher, the stored bytes are returned unchanged.
std::string HeaderDescription(const TDataHeader& header, const TCipher* cipher) {
  std::string s = header.RawDescription();
  if (header.Encrypted() && cipher != nullptr)
    cipher->Decipher(reinterpret_cast<uint8_t*>(s.data()), s.size(), TCipherArea::kHeaderDescription, 0);
  return s;
}

std::string HeaderPassword(const TDataHeader& header, const TCipher* cipher) {
  if (!header.Encrypted()) return {};
  std::string s = header.RawPassword();
  if (cipher != nullptr)
    cipher->Decipher(reinterpret_cast<uint8_t*>(s.data()), s.size(), TCipherArea::kHeaderPassword, 0);
  return s;
}

// --- verification ----------------------------------------------------------------------------

namespace {

bool ValidFieldName(const std::string& name) {
  const std::string upper = Upper(name);
  return !upper.empty() && upper.size() <= size_t(field_desc::kNameLen) && ValidNameStart(upper);
}

// Page 0 stands for no page. With nextPage 5, pages 1 to 4 are accepted and 5 is not, since it has
// not been handed out.
bool ValidPage(int32_t page, int32_t nextPage) { return page == 0 || (page >= 1 && page < nextPage); }

bool ValidPages(const TIndexDesc& d, int32_t nextPage) {
  return ValidPage(d.RootPage(), nextPage) && ValidPage(d.FreeListHead(), nextPage) &&
         ValidPage(d.ParameterPage(), nextPage);
}

// Key fields without gaps, each an existing non-BLOB field; returns the key byte sum.
bool ValidKeyFields(const TIndexDesc& d, const std::vector<TFieldDesc>& fields, int& keyBytes) {
  keyBytes = 0;
  if (d.KeyFieldCount() > table_limits::kMaxKeyFields) return false;
  bool ended = false;
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i) {
    const int16_t number = d.KeyField(i);
    // A zero ends the list, so the numbers 3, 0, 5 fail at the 5. The loop runs over all positions
    // to find such leftovers, and also numbers beyond the stored count.
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended || i >= d.KeyFieldCount()) return false;
    const TFieldDesc* f = FieldByNumber(fields, number);
    if (f == nullptr || f->IsBlob()) return false;
    // A BCD field has its own size in a key, unlike its 34 bytes in a record. Each field adds one
    // byte more: an integer and a small integer give 5 + 3 = 8.
    const int size = f->Type() == field_type::kBcd ? table_limits::kBcdKeySize
                                                   : FieldStorageSize(f->Type(), f->DeclaredSize());
    keyBytes += size + 1;
  }
  return true;
}

// The flag bytes of a descriptor hold what the engine writes: 0 or 1, a compression of 0-3, the
// per-field descending flags all equal to the index's, no temporary index on file.
bool ValidFlagBytes(const TIndexDesc& d) {
  const uint8_t* b = d.data();
  auto flag = [&](int at) { return b[at] <= 1; };
  if (!flag(index_desc::kDescending) || !flag(index_desc::kCaseInsensitive) || !flag(index_desc::kUnique) ||
      !flag(index_desc::kNoRecordCounts) || b[index_desc::kCompression] > 3 || b[index_desc::kTemporary] != 0)
    return false;
  for (int i = 0; i < table_limits::kMaxKeyFields; ++i)
    if (b[index_desc::kFieldDescending + i] != b[index_desc::kDescending]) return false;
  return true;
}

void VerifyIndexHeader(const TIndexHeaderInfo& ix, const std::vector<TFieldDesc>& fields,
                       const std::string& table) {
  if (ix.version != index_header::kFormatVersion) Raise(DORV_OLDVERSION, table);
  if (ix.secondaryCount > table_limits::kMaxVerifiedSecondaryIndexes) Raise(DORV_HEADERCORRUPT, table);
  const TIndexDescriptors& descs = ix.descriptors;
  const bool noReuse = descs.NoReuse();
  // The no-reuse flag is a flag, set only for a table without a primary index.
  if (ix.noReuseByte > 1 || (noReuse && descs.GetIndexDesc(kPrimaryIndex).KeyFieldCount() != 0))
    Raise(DORV_HEADERCORRUPT, table);
  for (int n : {int(kDeletedIndex), int(kTextIndex)})
    if (!ValidFlagBytes(descs.GetIndexDesc(n))) Raise(DORV_HEADERCORRUPT, table);
  for (int n = 0; n <= ix.secondaryCount; ++n) {
    const TIndexDesc& d = descs.GetIndexDesc(n);
    if (!ValidFlagBytes(d)) Raise(DORV_HEADERCORRUPT, table);
    if (n == kPrimaryIndex) {
      if (!d.Name().empty() || (!noReuse && !d.Unique())) Raise(DORV_HEADERCORRUPT, table);
    } else {
      if (!ValidFieldName(d.Name())) Raise(DORV_HEADERCORRUPT, table);
      for (int m = 1; m < n; ++m)
        if (SameName(descs.GetIndexDesc(m).Name(), d.Name())) Raise(DORV_HEADERCORRUPT, table);
    }
    int keyBytes = 0;
    if (!ValidKeyFields(d, fields, keyBytes) || keyBytes > kMaxKeyLength)
      Raise(DORV_HEADERCORRUPT, table);
    if (keyBytes == 0 && !(n == kPrimaryIndex && noReuse)) Raise(DORV_HEADERCORRUPT, table);
    // Keys are built into buffers of kMaxKeyBytes over the stored length: it must be the fields'
    // layout (and the record identity of a non-unique index).
    const int layout = keyBytes == 0 ? 0 : keyBytes + (d.Unique() ? 0 : kRecordSuffixSize);
    if (d.KeyLength() != layout || layout > kMaxKeyLength) Raise(DORV_HEADERCORRUPT, table);
    if (!ValidPages(d, ix.nextPage)) Raise(DORV_HEADERCORRUPT, table);
  }
  const TIndexDesc& text = descs.GetIndexDesc(kTextIndex);
  if (text.KeyFieldCount() > table_limits::kMaxKeyFields) Raise(DORV_HEADERCORRUPT, table);
  for (int i = 0; i < text.KeyFieldCount(); ++i) {
    const TFieldDesc* f = FieldByNumber(fields, text.KeyField(i));
    const bool memo = f != nullptr && f->Type() == field_type::kBlob && f->SubType() == field_subtype::kMemo;
    if (f == nullptr || !(memo || f->Type() == field_type::kString)) Raise(DORV_HEADERCORRUPT, table);
  }
  if (!ValidPages(text, ix.nextPage)) Raise(DORV_HEADERCORRUPT, table);
}

}  // namespace

void VerifyStructure(const TVerifyInput& in, const std::string& table) {
  const TDataHeader& h = *in.header;
  // 1. Version.
  if (h.Version() != data_header::kFormatVersion) Raise(DORV_OLDVERSION, table);
  // 2. Locale.
  if (h.LanguageId() != 0 && !(in.localeInstalled && in.localeInstalled(h.LanguageId(), h.SortId())))
    Raise(DORV_CANNOTLOADLDDRV, table);

  // 3. Field descriptors.
  std::vector<TFieldDesc> fields = *in.fields;
  if (fields.size() != h.FieldCount() || fields.size() > size_t(table_limits::kMaxFields))
    Raise(DORV_HEADERCORRUPT, table);
  uint32_t running = record_image::kFields;
  for (size_t i = 0; i < fields.size(); ++i) {
    TFieldDesc& f = fields[i];
    f.DeriveSizes();
    bool ok = ValidFieldName(f.Name()) && f.Type() != field_type::kNone &&
              f.Number() == int16_t(i + 1);
    for (size_t j = 0; ok && j < i; ++j)
      ok = !SameName(fields[j].Name(), f.Name()) && fields[j].Number() != f.Number();
    const uint8_t t = f.Type();
    const bool sized = t == field_type::kString || t == field_type::kBytes || t == field_type::kVarBytes;
    if (ok) ok = sized ? f.DeclaredSize() <= table_limits::kMaxDeclaredSize : f.DeclaredSize() == 0;
    for (const std::string& text : {f.DefaultValue(), f.MinValue(), f.MaxValue()})
      if (ok && !text.empty()) ok = ValidValueText(f, text);
    if (ok && f.Scale() != 0 && t != field_type::kBcd) ok = false;
    if (ok) {
      if (f.IsAutoInc()) {
        ok = f.Offset() == record_image::kIdentity;
      } else if (!f.Computed()) {
        ok = f.Offset() == running;
        running += uint32_t(f.StorageSize()) + 1;
      }
    }
    if (!ok) Raise(DORV_HEADERCORRUPT, table);
  }
  // 4. Record size.
  if (h.RecordSize() != running) Raise(DORV_HEADERCORRUPT, table);

  // 5. File size against the slot count and the free list.
  const int64_t area = h.RecordAreaOffset();
  const int64_t slotBytes = in.dataFileSize > area ? in.dataFileSize - area : 0;
  if (slotBytes % h.RecordSize() != 0) Raise(DORV_HEADERCORRUPT, table);
  const int64_t slots = slotBytes / h.RecordSize();
  if (slots + 1 != h.NextRecord() || h.FirstFree() < 0 || h.FirstFree() > slots)
    Raise(DORV_HEADERCORRUPT, table);

  // 6. Index file header.
  if (in.index != nullptr) VerifyIndexHeader(*in.index, fields, table);
}

}  // namespace dorv
