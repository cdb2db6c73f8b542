/*
 * Turns conditions on a column, or on a word of the text index, into key ranges and turns those
 * ranges into key counts or record bitmaps. The constructor loads the key orders, the usable
 * indexes and the language once, and the other methods work from that state. A typical path picks
 * an index by column, builds a range for it, may count its keys, and then scans it into a bitmap.
 * A range's keys follow the order of one index, so the same index number has to go with it through
 * every call.
 */
#include "engine/cursor/FilterIndexes.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

// Indexes and language are read here and not again, so an object built before a change to either
// goes on using the old ones. `orders_` and `usable_` are addressed by index number from 0 to
// IndexCount(), hence the extra element: with 3 as the count, 0 to 3 are loaded.
TFilterIndexes::TFilterIndexes(TDataCursor& cursor) : cursor_(cursor) {
  TIndexFile& file = cursor.Table()->IndexFile();
  const auto fieldDescriptor = [&cursor](int number) -> const uint8_t* {
    for (const TFieldDesc& f : cursor.FieldDescs())
      if (f.Number() == number) return f.data();
    return nullptr;
  };
  const TKeyLanguage language{uint16_t(cursor.LanguageId()), uint16_t(cursor.SortId())};
  languageId_ = language.languageId;
  sortId_ = language.sortId;
  // Upper bounds of text keys are filled with this character, because in a language's order the
  // byte 0xFF need not sort last.
  if (languageId_ != 0) highest_ = HighestChar(GetCharMap(languageId_, sortId_));
  const int count = file.IndexCount();
  orders_.resize(size_t(count) + 1);
  usable_.assign(size_t(count) + 1, false);
  for (int i = 0; i <= count; ++i) {
    TKeyOrder& order = orders_[size_t(i)];
    order.Load(i, file.Descriptor(i), fieldDescriptor, file.TableName());
    order.language = language;
    const bool hasFields = !order.fields.empty();
    // A table that reuses no slots keeps only the physical record order as its primary index.
    const bool recordOrderOnly = i == kPrimaryIndex && file.NoReuse();
    // A range runs from a low key rightwards to a high key, which needs an ascending first field.
    // `hasFields` is tested first because `fields[0]` does not exist in an order without fields.
    usable_[size_t(i)] = hasFields && !recordOrderOnly && !order.descending && !order.fields[0].descending;
  }
  // The text index is kept outside `orders_`, so ChooseIndexForColumn never offers it for an
  // ordinary comparison.
  text_.Load(kTextIndex, file.Descriptor(kTextIndex), fieldDescriptor);
  text_.language = language;
  const uint8_t* d = file.Descriptor(kTextIndex);
  const int n = std::min<int>(d[index_desc::kKeyFieldCount], table_limits::kMaxKeyFields);
  for (int k = 0; k < n; ++k) textFields_.push_back(le::U16(d + index_desc::kKeyFields + 2 * k));
}

const TKeyOrder& TFilterIndexes::Order(int index) const {
  return index == kTextIndex ? text_ : orders_.at(size_t(index));
}

// Returns the lowest-numbered usable index whose first key field is the column, or -1 when the
// column is unknown or no index fits. Later key fields are not looked at, since a range bounds the
// first one.
int TFilterIndexes::ChooseIndexForColumn(uint16_t fieldNumber, bool caseInsensitive, bool anyIndex) const {
  const TFieldDesc* field = nullptr;
  for (const TFieldDesc& f : cursor_.FieldDescs())
    if (f.Number() == fieldNumber) field = &f;
  if (!field) return -1;
  const TKeyField wanted = TKeyField::FromDescriptor(field->data(), false);
  for (size_t i = 0; i < orders_.size(); ++i) {
    if (!usable_[i]) continue;
    const TKeyField& first = orders_[i].fields[0];
    if (first.recordOffset != wanted.recordOffset || first.type != wanted.type) continue;
    // Case matters for text (type 1) alone. If index 1 ignores case and index 2 does not, a
    // case-sensitive request gets 2, but with `anyIndex` it gets 1.
    if (anyIndex || first.type != 1 || orders_[i].caseInsensitive == caseInsensitive) return int(i);
  }
  return -1;
}

// Writes the first key field as it stands in a key: a flag byte, 0 for NULL and 1 for a value,
// then the encoded value. `segment` must have room for KeySize() + 1 bytes. A NULL leaves all of
// them zero.
void TFilterIndexes::EncodeValue(const TKeyOrder& order, const TExpToken& value, int32_t chars,
                                 uint8_t* segment) const {
  const TKeyField& f = order.fields[0];
  std::memset(segment, 0, size_t(f.KeySize()) + 1);
  if (value.IsNull || !value.Value) return;
  segment[0] = 1;
  if (f.type == 1) {
    const std::string_view text(reinterpret_cast<const char*>(value.Value.get()),
                                strnlen(reinterpret_cast<const char*>(value.Value.get()), size_t(value.ValueSize)));
    // The text ends at its first zero byte, at the field's length or at `chars`, whichever comes
    // first. With `chars` 3, "Miller" becomes 1, "Mil" and zeros.
    size_t n = std::min<size_t>(text.size(), size_t(std::max<int>(f.storageSize - 1, 0)));
    if (chars > 0) n = std::min<size_t>(n, size_t(chars));
    std::memcpy(segment + 1, text.data(), n);
    if (order.caseInsensitive)
      ToUpperByLanguage(order.language.languageId, order.language.sortId, reinterpret_cast<char*>(segment + 1), n);
    return;
  }
  // The constant was converted to the field's type: its bytes are the storage bytes.
  std::vector<uint8_t> bytes(std::max<size_t>(size_t(f.storageSize), size_t(value.ValueSize)), 0);
  // The buffer is zeroed and at least as long as the field's storage, so a shorter constant still
  // gives the encoder a full-sized value. The smaller of size and capacity keeps the read inside
  // the constant's own buffer.
  std::memcpy(bytes.data(), value.Value.get(), size_t(std::min(value.ValueSize, value.ValueCapacity)));
  EncodeKeyValue(f, bytes.data(), segment + 1);
}

// Builds a complete key from its leading bytes. The fill stands for all later key bytes: 0x00 puts
// the key before those that share the prefix, 0xFF after them.
std::vector<uint8_t> TFilterIndexes::Filled(const TKeyOrder& order, const uint8_t* prefix, int prefixLength,
                                            uint8_t fill) const {
  std::vector<uint8_t> key(size_t(std::max(order.keyLength, kMaxKeyLength)), fill);
  std::memcpy(key.data(), prefix, size_t(std::min(prefixLength, order.keyLength)));
  return key;
}

// Like Filled with 0xFF, but bytes from `textFrom` up to `textTo` that the prefix leaves open get
// the language's highest character. For a 10-byte text with 4 bytes used, bytes 4 to 10 get it and
// byte 11 onwards gets 0xFF.
std::vector<uint8_t> TFilterIndexes::Highest(const TKeyOrder& order, const uint8_t* prefix, int prefixLength,
                                             int textFrom, int textTo) const {
  std::vector<uint8_t> key = Filled(order, prefix, prefixLength, 0xFF);
  for (int i = std::max(prefixLength, textFrom); i < std::min(textTo, order.keyLength); ++i) key[size_t(i)] = highest_;
  return key;
}

std::function<bool(const uint8_t*)> TFilterIndexes::PrefixCheck(int offset, int size, std::string prefix,
                                                                bool caseInsensitive) const {
  if (languageId_ == 0) return nullptr;  // byte order keeps a prefix's keys together
  // The check captures `this`, so a range that carries one must not outlive this object. `size`
  // may be at most kMaxKeyLength, the room in the local buffer.
  return [this, offset, size, prefix = std::move(prefix), caseInsensitive](const uint8_t* key) {
    char text[kMaxKeyLength + 1];
    std::memcpy(text, key + offset, size_t(size));
    text[size] = 0;
    return CompareByLanguage(languageId_, sortId_, text, caseInsensitive, prefix.size(), prefix.c_str()) == 0;
  };
}

// The range covers the first key field and leaves later key bytes open. For opNotEqual with a
// value it holds the equal keys, those the condition excludes, so the caller has to take the rest;
// with NULL it holds the non-NULL keys themselves.
TKeyRange TFilterIndexes::ComparisonRange(int index, uint8_t op, const TExpToken& constant,
                                          int32_t partialLength) const {
  const TKeyOrder& order = Order(index);
  const TKeyField& f = order.fields[0];
  const bool text = f.type == 1;
  std::vector<uint8_t> segment(size_t(f.KeySize()) + 1, 0);
  const bool partial = text && partialLength > 0;
  EncodeValue(order, constant, partial ? partialLength : 0, segment.data());
  int used = int(segment.size());
  // `used` counts the bytes that must match. A whole value keeps its zero padding, so "Mil" does
  // not match "Miller"; a partial one stops at the first zero, giving 4 bytes for "Mil" with its
  // flag, and any continuation fits.
  if (partial && !constant.IsNull) {
    used = 1;
    while (used < int(segment.size()) && segment[size_t(used)]) ++used;
  }
  const uint8_t nullKey[1] = {0};
  const uint8_t valueKey[1] = {1};
  TKeyRange r;
  const int textEnd = text ? 1 + f.KeySize() : 0;
  const auto lo = [&] { return Filled(order, segment.data(), used, 0x00); };
  const auto hi = [&] { return Highest(order, segment.data(), used, 1, textEnd); };
  // Texts compare a NULL as the empty text, which sorts below every other; other types never
  // order a NULL against a value.
  const auto first = [&] { return Filled(order, text ? nullKey : valueKey, 1, 0x00); };
  const auto last = [&] { return Highest(order, valueKey, 1, 1, textEnd); };
  // For these two operators the flag byte alone decides, so the value bytes span everything from
  // the lowest to the highest fill.
  if (constant.IsNull && (op == opEqual || op == opNotEqual)) {
    if (op == opEqual) {
      r.low = Filled(order, nullKey, 1, 0x00);
      r.high = Filled(order, nullKey, 1, 0xFF);
    } else {
      r.low = Filled(order, valueKey, 1, 0x00);
      r.high = last();
    }
    return r;
  }
  switch (op) {
    case opEqual:
    case opNotEqual:
      r.low = lo();
      r.high = hi();
      // Under a language order, keys without the prefix may fall between the two bounds, so each
      // key is checked again. The prefix comes from `segment`, already in upper case if the index
      // ignores case.
      if (partial) {
        r.accept = PrefixCheck(1, f.KeySize(), std::string(reinterpret_cast<const char*>(segment.data() + 1),
                                                           size_t(used - 1)), false);
      }
      break;
    case opLess:
      r.low = first();
      r.high = lo();
      r.highInclusive = false;
      break;
    case opLessEqual:
      r.low = first();
      r.high = hi();
      break;
    case opGreater:
      // The bound is the highest key with this value, excluded. For > 5 this skips every entry of
      // 5 whatever its later key bytes; the low key of 5 would let them in. opLess mirrors this
      // with the lowest key.
      r.low = hi();
      r.lowInclusive = false;
      r.high = last();
      break;
    default:  // >=
      r.low = lo();
      r.high = last();
      break;
  }
  return r;
}

TKeyRange TFilterIndexes::BetweenRange(int index, const TExpToken& lower, const TExpToken& upper) const {
  TKeyRange r = ComparisonRange(index, opGreaterEqual, lower, 0);
  r.high = ComparisonRange(index, opLessEqual, upper, 0).high;
  r.highInclusive = true;
  return r;
}

// Takes the higher low bound and the lower high bound, so 10..50 and 30..90 give 30..50. Where
// bounds tie, the end is inclusive only if both are. The result carries no `accept`, so neither
// input may depend on one.
TKeyRange TFilterIndexes::IntersectRanges(int index, const TKeyRange& a, const TKeyRange& b) const {
  const TKeyOrder& order = Order(index);
  TKeyRange r;
  const int low = order.CompareKeys(a.low.data(), b.low.data(), order.keyLength);
  r.low = low >= 0 ? a.low : b.low;
  r.lowInclusive = low > 0 ? a.lowInclusive : low < 0 ? b.lowInclusive : a.lowInclusive && b.lowInclusive;
  const int high = order.CompareKeys(a.high.data(), b.high.data(), order.keyLength);
  r.high = high <= 0 ? a.high : b.high;
  r.highInclusive = high < 0 ? a.highInclusive : high > 0 ? b.highInclusive : a.highInclusive && b.highInclusive;
  return r;
}

int64_t TFilterIndexes::CountKeysInRange(int index, const TKeyRange& range) {
  const TKeyOrder& order = Order(index);
  TIndexWalker w(cursor_.Table()->IndexFile(), order);
  const bool counts = index != kTextIndex && !range.accept &&
                      !cursor_.Table()->IndexFile().Descriptor(index)[index_desc::kNoRecordCounts];
  if (counts) {
    // A few keys are counted by walking them after one descent; the counting descents add up
    // the record counts of every interior entry on their way, twice.
    constexpr int64_t kWalked = 32;
    const TLeafPos first = range.lowInclusive ? w.FirstNotBelow(range.low.data()) : w.FirstAbove(range.low.data());
    if (!first.Valid()) return 0;
    int64_t walked = 0;
    bool ended = false;
    w.Scan(first, [&](const uint8_t* key, int32_t) {
      const int c = order.CompareKeys(key, range.high.data(), order.keyLength);
      if (range.highInclusive ? c > 0 : c >= 0) {
        ended = true;
        return false;
      }
      // The 32nd key stops the walk without setting `ended`. A range of 5 keys is answered by the
      // walk, while one of exactly 32 goes on to the counting descents.
      return ++walked < kWalked;
    });
    // The walk also ends at the end of the index.
    if (ended || walked < kWalked) return walked;
    // Keys up to the high end minus keys before the low end. An exclusive end swaps the function:
    // with keys 1 to 100 and the range above 10 up to 20, this is 20 - 10 = 10.
    const int64_t above = range.highInclusive ? w.CountNotAbove(range.high.data()) : w.CountBelow(range.high.data());
    const int64_t below = range.lowInclusive ? w.CountBelow(range.low.data()) : w.CountNotAbove(range.low.data());
    return std::max<int64_t>(0, above - below);
  }
  int64_t n = 0;
  const TLeafPos start = range.lowInclusive ? w.FirstNotBelow(range.low.data()) : w.FirstAbove(range.low.data());
  if (!start.Valid()) return 0;
  w.Scan(start, [&](const uint8_t* key, int32_t) {
    const int c = order.CompareKeys(key, range.high.data(), order.keyLength);
    if (range.highInclusive ? c > 0 : c >= 0) return false;
    // A rejected key is left out of the count but does not end the scan, as accepted keys may
    // follow it.
    if (!range.accept || range.accept(key)) ++n;
    return true;
  });
  return n;
}

// Clears the bitmap first, so candidates already in it are lost and the caller has to combine the
// result with them itself.
void TFilterIndexes::ScanKeyRange(int index, const TKeyRange& range, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  const TKeyOrder& order = Order(index);
  TIndexWalker w(cursor_.Table()->IndexFile(), order);
  const TLeafPos start = range.lowInclusive ? w.FirstNotBelow(range.low.data()) : w.FirstAbove(range.low.data());
  if (!start.Valid()) return;
  if (!range.accept) return w.SetBitsUpTo(start, range.high.data(), range.highInclusive, bitmap);
  w.Scan(start, [&](const uint8_t* key, int32_t value) {
    const int c = order.CompareKeys(key, range.high.data(), order.keyLength);
    if (range.highInclusive ? c > 0 : c >= 0) return false;
    if (range.accept(key)) bitmap.SetBit(value);
    return true;
  });
}

// A negative `keysInRange` means not yet counted. The inverted result can include slots without a
// live record, so it must be ANDed with a set of live records before use.
void TFilterIndexes::ScanKeyRangeOrComplement(int index, const TKeyRange& range, TRecordsBitmap& bitmap,
                                              int64_t keysInRange) {
  const bool counts = index != kTextIndex &&
                      !cursor_.Table()->IndexFile().Descriptor(index)[index_desc::kNoRecordCounts];
  const int64_t live = LiveRecordCount();
  if (!counts || range.accept || languageId_ != 0 || live == 0) return ScanKeyRange(index, range, bitmap);
  const int64_t inRange = keysInRange >= 0 ? keysInRange : CountKeysInRange(index, range);
  // The smaller side is walked, and a tie goes to the direct scan. Of 1000 live records, 300 in
  // range are scanned directly; with 900 in range, the 100 outside are marked instead.
  if (live - inRange >= inRange) return ScanKeyRange(index, range, bitmap);
  // Most keys are in the range: mark the keys below and above it and invert. Every live record
  // has one entry, so the inverted bits are the range's records and the slots of no record.
  const TKeyOrder& order = Order(index);
  TIndexWalker w(cursor_.Table()->IndexFile(), order);
  bitmap.ClearAll();
  const TLeafPos left = w.Leftmost();
  if (left.Valid()) {
    w.Scan(left, [&](const uint8_t* key, int32_t value) {
      // The left scan stops at the first key inside the range, and the right scan starts at the
      // first key past it. Both tests must mirror the inclusive flags, or records at a bound would
      // end up on the wrong side after inverting.
      const int c = order.CompareKeys(key, range.low.data(), order.keyLength);
      if (range.lowInclusive ? c >= 0 : c > 0) return false;
      bitmap.SetBit(value);
      return true;
    });
  }
  const TLeafPos right = range.highInclusive ? w.FirstAbove(range.high.data()) : w.FirstNotBelow(range.high.data());
  if (right.Valid()) {
    w.Scan(right, [&](const uint8_t*, int32_t value) {
      bitmap.SetBit(value);
      return true;
    });
  }
  bitmap.Invert();
}

bool TFilterIndexes::IsTextIndexField(uint16_t fieldNumber) const {
  return std::find(textFields_.begin(), textFields_.end(), fieldNumber) != textFields_.end();
}

int TFilterIndexes::TextIndexNumber() const { return kTextIndex; }

TKeyRange TFilterIndexes::WordRange(uint16_t fieldNumber, const std::string& word, bool prefix) const {
  uint8_t head[text_key::kWord + text_key::kWordLength] = {};
  head[0] = 1;
  // The field number is stored high byte first, so byte order groups the words by field: 300
  // becomes 1 and 44.
  head[text_key::kField] = uint8_t(fieldNumber >> 8);
  head[text_key::kField + 1] = uint8_t(fieldNumber & 0xFF);
  // Longer words are cut to the key's word length, so words that agree up to there share one
  // range. The bytes are copied as given, without the case conversion EncodeValue does.
  const int n = std::min<int>(int(word.size()), text_key::kWordLength);
  std::memcpy(head + text_key::kWord, word.data(), size_t(n));
  // A whole word spans its zero padding and any identity; a prefix spans any continuation.
  const int used = prefix ? text_key::kWord + n : text_key::kWord + text_key::kWordLength;
  TKeyRange r;
  r.low = Filled(text_, head, used, 0x00);
  r.high = Highest(text_, head, used, text_key::kWord, text_key::kWord + text_key::kWordLength);
  if (prefix) r.accept = PrefixCheck(text_key::kWord, text_key::kWordLength, word.substr(0, size_t(n)), true);
  return r;
}

int32_t TFilterIndexes::LiveRecordCount() const { return cursor_.Table()->IndexFile().LiveRecordCount(); }

}  // namespace dorv
