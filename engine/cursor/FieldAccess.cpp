#include "engine/cursor/FieldAccess.h"

#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/DataTable.h"

namespace dorv {

bool IsAutoIncField(const TFieldDesc& field) { return field.IsAutoInc(); }

bool IsMemoField(const TFieldDesc& field) {
  return field.Type() == field_type::kBlob && field.SubType() == field_subtype::kMemo;
}

bool FieldIsNull(const TFieldDesc& field, const uint8_t* image) {
  if (field.IsAutoInc()) return false;
  return image[field.Offset()] == 0;
}

const uint8_t* FieldStorage(const TFieldDesc& field, const uint8_t* image) {
  return field.IsAutoInc() ? image + kRecordIdentityField : image + field.Offset() + 1;
}

int32_t RecordIdentity(const uint8_t* image) { return le::I32(image + kRecordIdentityField); }
int32_t RecordSlot(const uint8_t* image) { return le::I32(image + kRecordSlotOffset); }

TBlobReference BlobReferenceOf(const TFieldDesc& field, const uint8_t* image) {
  const uint8_t* p = FieldStorage(field, image);
  return {le::I32(p + kBlobFirstBlockOffset), le::I32(p + kBlobValueNumberOffset)};
}

void ReadBlobValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::vector<uint8_t>& out) {
  out.clear();
  if (FieldIsNull(field, image)) return;
  const TBlobReference ref = BlobReferenceOf(field, image);
  // An open buffer's handle names nothing in the file: the stored value is read only.
  if (ref.firstBlock <= 0 || !table.BlobFile().Opened()) return;
  TBlobBuffer buffer(table.BlobFile(), nullptr);
  buffer.SetReference(ref.firstBlock, ref.valueNumber);
  buffer.Load();
  out.assign(buffer.Data(), buffer.Data() + buffer.Size());
}

void ReadFieldText(TDataTable& table, const TFieldDesc& field, const uint8_t* image, std::string& out) {
  out.clear();
  if (FieldIsNull(field, image)) return;
  if (field.IsBlob()) {
    std::vector<uint8_t> bytes;
    ReadBlobValue(table, field, image, bytes);
    size_t n = 0;
    while (n < bytes.size() && bytes[n]) ++n;  // a memo's text ends at its first NUL
    out.assign(reinterpret_cast<const char*>(bytes.data()), n);
    return;
  }
  if (field.Type() == field_type::kString) {
    const char* p = reinterpret_cast<const char*>(FieldStorage(field, image));
    out.assign(p, strnlen(p, field.StorageSize()));
  }
}

void ReadFieldValue(TDataTable& table, const TFieldDesc& field, const uint8_t* image, TExpToken& node) {
  if (FieldIsNull(field, image)) {
    node.IsNull = 1;
    if (node.Value && node.ValueCapacity > 0) std::memset(node.Value.get(), 0, size_t(node.ValueCapacity));
    return;
  }
  node.IsNull = 0;
  if (field.Type() == field_type::kString) {
    const char* p = reinterpret_cast<const char*>(FieldStorage(field, image));
    const size_t n = strnlen(p, field.StorageSize());
    const int32_t size = std::max<int32_t>(int32_t(n) + 1, node.ValueSize);
    if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
    node.ValueSize = size;
    std::memcpy(node.Value.get(), p, n);
    node.Value[n] = 0;
    return;
  }
  if (IsMemoField(field)) {
    std::string text;
    ReadFieldText(table, field, image, text);
    const int32_t size = std::max<int32_t>(int32_t(text.size()) + 1, node.ValueSize);
    if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
    node.ValueSize = size;
    std::memcpy(node.Value.get(), text.data(), text.size());
    std::memset(node.Value.get() + text.size(), 0, size_t(size) - text.size());
    return;
  }
  if (field.IsBlob()) {
    std::vector<uint8_t> bytes;
    ReadBlobValue(table, field, image, bytes);
    node.SetValueSize(int32_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(node.Value.get(), bytes.data(), bytes.size());
    return;
  }
  const int32_t size = field.IsAutoInc() ? 4 : field.StorageSize();
  if (!node.Value || node.ValueCapacity < size) node.SetValueSize(size);
  node.ValueSize = size;
  std::memcpy(node.Value.get(), FieldStorage(field, image), size_t(size));
}

}  // namespace dorv
