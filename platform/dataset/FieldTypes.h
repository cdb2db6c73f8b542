#pragma once
// The value kinds of the dataset base: field types, index options, dataset states, filter and
// locate options, and the date-time value (days since 30 December 1899 with the time of day as
// the fraction).

#include <cstdint>
#include <initializer_list>

namespace dorv {

// Field types, in their declaration order.
enum TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd
};

// A small set of enumeration values: bit v stands for value v.
template <typename E>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<E> values) {
    for (E v : values) bits_ |= Bit(v);
  }
  constexpr bool Contains(E v) const { return (bits_ & Bit(v)) != 0; }
  constexpr TSmallSet& Include(E v) {
    bits_ |= Bit(v);
    return *this;
  }
  constexpr TSmallSet& Exclude(E v) {
    bits_ &= ~Bit(v);
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TSmallSet&) const = default;

 private:
  static constexpr uint32_t Bit(E v) { return 1u << static_cast<unsigned>(v); }
  uint32_t bits_ = 0;
};

enum TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained };
using TIndexOptions = TSmallSet<TIndexOption>;

enum TDataSetState {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue
};

enum TFieldKind { fkData, fkCalculated };

enum TFilterOption { foCaseInsensitive, foNoPartialCompare };
using TDataSetFilterOptions = TSmallSet<TFilterOption>;

enum TLocateOption { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSmallSet<TLocateOption>;

enum class TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// Where a record buffer stands: on a stored record, on a record being inserted, or at an end.
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

// What GetRecord is asked for and what it found.
enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };

// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

}  // namespace dorv
