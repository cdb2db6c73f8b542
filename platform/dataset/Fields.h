#pragma once
// TField is one column of an open dataset: it knows its type, size and place, and converts the
// dataset's stored value (in the field's native buffer form, below) to and from strings, numbers,
// dates and booleans. The typed kinds differ only in their native form and their conversions.
// TFields is a dataset's list of fields in order.
//
// Native forms, as GetData and SetData pass them:
//   string kinds       Size characters and a terminating NUL (Size + 1 bytes)
//   smallint, word     16-bit signed / unsigned;   boolean 16-bit, 0 or 1
//   integer, autoinc   32-bit signed;               largeint 64-bit signed
//   float, currency    double;                      BCD 64-bit count of ten-thousandths
//   date               32-bit day number, day 1 = 1 January of year 1
//   time               32-bit milliseconds since midnight
//   date-time          double: day number * 86,400,000 + milliseconds
//   bytes, var bytes   Size bytes
//   BLOB kinds         none: read and written through the dataset's BLOB stream
//
// A field is created by its dataset (default fields, owned and freed by the dataset) or by the
// application with an owner of its own and bound with SetDataSet (persistent fields). Fields are
// used by their dataset's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/components/Component.h"
#include "platform/dataset/FieldTypes.h"

namespace dorv {

class TDataSet;

class TField : public TComponent {
 public:
  using TFieldNotifyEvent = std::function<void(TField& sender)>;

  TField(TComponent* owner, TFieldType type);
  ~TField() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Binds a persistent field to a closed dataset (null unbinds).
  void SetDataSet(TDataSet* dataSet);

  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name) { fieldName_ = name; }
  TFieldType DataType() const { return dataType_; }
  int Size() const { return size_; }
  void SetSize(int size) { size_ = size; }
  int FieldNo() const { return fieldNo_; }
  void SetFieldNo(int n) { fieldNo_ = n; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind) { fieldKind_ = kind; }
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  // The label shown for the field: DisplayLabel when set, else the field name.
  std::string DisplayName() const { return displayLabel_.empty() ? fieldName_ : displayLabel_; }
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(const std::string& s) { displayLabel_ = s; }
  // Where the value comes from ("table.field").
  const std::string& Origin() const { return origin_; }
  void SetOrigin(const std::string& s) { origin_ = s; }
  int Precision() const { return precision_; }
  void SetPrecision(int p) { precision_ = p; }

  // Bytes of the native form (0 for BLOB kinds).
  virtual int DataSize() const;
  bool IsBlob() const;

  // The value of the dataset's active record.
  bool IsNull() const;
  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  // Sets the field NULL.
  virtual void Clear();

  // The native value of the active record into `buffer` (DataSize bytes); false when NULL.
  bool GetData(void* buffer) const;
  // Stores a native value (null: NULL) into the active record.
  void SetData(const void* buffer);

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

  // Called by the dataset after a value was stored.
  void Changed();
  // Called by the dataset before a value is stored.
  void Validate();

  // The dataset's place for the field: its calculated-area offset, -1 for data fields.
  int CalcOffset = -1;

 protected:
  [[noreturn]] void ConversionError(const std::string& typeName) const;
  [[noreturn]] void ValueError(const std::string& value) const;

 private:
  friend class TDataSet;
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  TFieldType dataType_;
  int size_ = 0;
  int fieldNo_ = 0;
  TFieldKind fieldKind_ = fkData;
  bool required_ = false;
  bool readOnly_ = false;
  std::string displayLabel_;
  std::string origin_;
  int precision_ = 0;
  bool defaultField_ = false;  // made by the dataset, freed by it
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner, TFieldType type = ftString) : TField(owner, type) {}
  std::string AsString() const override;
  // Cut to Size characters.
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsString(std::to_string(value)); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsString(std::to_string(value)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "True" : "False"); }
};

// Smallint, word, integer and auto-increment fields.
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* owner, TFieldType type = ftInteger) : TField(owner, type) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  int64_t AsLargeInt() const override { return AsInteger(); }
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override { return AsInteger(); }
  void SetAsFloat(double value) override;
  bool AsBoolean() const override { return AsInteger() != 0; }
  void SetAsBoolean(bool value) override { SetAsInteger(value ? 1 : 0); }
};

class TLargeintField : public TField {
 public:
  explicit TLargeintField(TComponent* owner) : TField(owner, ftLargeint) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override { return int32_t(AsLargeInt()); }
  void SetAsInteger(int32_t value) override { SetAsLargeInt(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override { return double(AsLargeInt()); }
  void SetAsFloat(double value) override { SetAsLargeInt(int64_t(value)); }
};

// Float and currency fields.
class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner, TFieldType type = ftFloat) : TField(owner, type) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(double(value)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
};

// Fixed-point values with Size (0 to 4) places.
class TBCDField : public TField {
 public:
  explicit TBCDField(TComponent* owner) : TField(owner, ftBCD) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override { return int32_t(AsLargeInt()); }
  void SetAsInteger(int32_t value) override { SetAsLargeInt(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner) : TField(owner, ftBoolean) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
  void SetAsInteger(int32_t value) override { SetAsBoolean(value != 0); }
};

// Date, time and date-time fields.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner, TFieldType type = ftDateTime) : TField(owner, type) {}
  // "YYYY-MM-DD", "HH:MM:SS[.mmm]" or both joined by a blank.
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
};

// Bytes and variable bytes: the string form is the bytes themselves.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner, TFieldType type = ftBytes) : TField(owner, type) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
};

// BLOB kinds; memo kinds are BLOBs of text. The value is read and written whole through the
// dataset's BLOB stream.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner, TFieldType type = ftBlob) : TField(owner, type) {}
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  void Clear() override;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner, TFieldType type = ftMemo) : TBlobField(owner, type) {}
};

// A new field of the kind that holds `type`; null for types no field holds.
std::unique_ptr<TField> MakeField(TComponent* owner, TFieldType type);

// Date-time conversions of the native forms.
inline constexpr int32_t kDateTimeBaseDay = 693'594;  // day number of 30 December 1899
inline constexpr int32_t kMillisecondsInDay = 86'400'000;
TDateTime DateTimeFromParts(int32_t dayNumber, int32_t milliseconds);
void DateTimeToParts(TDateTime value, int32_t& dayNumber, int32_t& milliseconds);
int32_t DayNumberOf(int year, int month, int day);
void CivilOf(int32_t dayNumber, int& year, int& month, int& day);

class TFields {
 public:
  int Count() const { return int(fields_.size()); }
  TField& operator[](int i) const { return *fields_.at(size_t(i)); }
  // Case-insensitive; null when absent.
  TField* FindField(const std::string& name) const;
  // Raises "Field 'name' not found" when absent.
  TField& FieldByName(const std::string& name) const;
  // The field with that field number; null when absent.
  TField* FieldByNumber(int fieldNo) const;
  const std::vector<TField*>& List() const { return fields_; }

 private:
  friend class TDataSet;
  friend class TField;
  std::vector<TField*> fields_;  // default fields are owned by the dataset, others by their owners
};

}  // namespace dorv
