#pragma once
// TFilterIndexes is what filter analysis and bitmap building see of a cursor's indexes: the key
// orders of the primary and secondary indexes and of `Sys Text`, the choice of an index for a
// column, and key-range counts and scans over any of them. It walks the indexes with its own key
// orders, so the cursor's active index and position are never touched.
//
// It is built for one filter operation on the cursor's thread, inside the cursor's read bracket,
// and must not outlive a change of the table's index structure. A page read that meets a change
// of the table throws TPageChanged: the caller restarts the whole computation.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/RecordsBitmap.h"
#include "engine/cursor/Keys.h"
#include "engine/expr/ExpToken.h"

namespace dorv {

class TDataCursor;

// A range of keys of one index; the ends are full-length keys.
struct TKeyRange {
  std::vector<uint8_t> low;
  bool lowInclusive = true;
  std::vector<uint8_t> high;
  bool highInclusive = true;
  // Keys of the range that do not match after all (a prefix under a collation, whose matches
  // need not lie together); null when every key of the range matches.
  std::function<bool(const uint8_t* key)> accept;
};

class TFilterIndexes {
 public:
  explicit TFilterIndexes(TDataCursor& cursor);

  // Whether building anew for the cursor now gives this object: the same table file, index
  // descriptors, fields and collation. A filter keeps its object across operations while it does.
  bool Describes(const TDataCursor& cursor) const;

  // The number of the first index whose first field is the column and that serves the requested
  // case rule (any index when `anyIndex`; non-string columns ignore the rule), or -1. The primary
  // comes first unless the table has only record order; descending orders are not used.
  int ChooseIndexForColumn(uint16_t fieldNumber, bool caseInsensitive, bool anyIndex) const;
  const TKeyOrder& Order(int index) const;

  // The key range of `column op constant` on the index's first field; the constant has the
  // field's type (strings: text). `partialLength` > 0 compares that many leading characters.
  // `<>` gives the `=` range of a non-NULL constant (the caller inverts), and the non-NULL keys for
  // a NULL constant.
  TKeyRange ComparisonRange(int index, uint8_t op, const TExpToken& constant, int32_t partialLength) const;
  // The range of lower <= column <= upper.
  TKeyRange BetweenRange(int index, const TExpToken& lower, const TExpToken& upper) const;
  // The keys of index `index` that lie in both ranges (neither with an accept test).
  TKeyRange IntersectRanges(int index, const TKeyRange& a, const TKeyRange& b) const;

  int64_t CountKeysInRange(int index, const TKeyRange& range);
  // Clears the bitmap and sets the bit of every entry in the range.
  void ScanKeyRange(int index, const TKeyRange& range, TRecordsBitmap& bitmap);
  // As ScanKeyRange, but walks the keys outside the range and inverts when they are fewer.
  // `keysInRange` >= 0 is the range's key count as the analysis found it, which then is not
  // counted again (a stale count only chooses the slower walk; both give the same records).
  void ScanKeyRangeOrComplement(int index, const TKeyRange& range, TRecordsBitmap& bitmap,
                                int64_t keysInRange = -1);

  // Full-text index: whether the field is one of its fields, and the entries of the field's
  // words equal to `word` (or beginning with it for a prefix), `word` already in capitals.
  bool IsTextIndexField(uint16_t fieldNumber) const;
  TKeyRange WordRange(uint16_t fieldNumber, const std::string& word, bool prefix) const;
  int TextIndexNumber() const;

  int32_t LiveRecordCount() const;

 private:
  // The first field's key segment of a value: presence byte and encoding (upper-cased for a
  // case-insensitive order), `chars` leading characters only for strings when > 0.
  void EncodeValue(const TKeyOrder& order, const TExpToken& value, int32_t chars, uint8_t* segment) const;
  std::vector<uint8_t> Filled(const TKeyOrder& order, const uint8_t* prefix, int prefixLength, uint8_t fill) const;
  // The highest key that begins with the prefix: text bytes of [textFrom, textTo) past the prefix
  // hold the collation's highest character, all other bytes 0xFF.
  std::vector<uint8_t> Highest(const TKeyOrder& order, const uint8_t* prefix, int prefixLength, int textFrom,
                               int textTo) const;
  // A check that the text at `offset` (at most `size` bytes) begins with `prefix` by the collation.
  std::function<bool(const uint8_t*)> PrefixCheck(int offset, int size, std::string prefix, bool caseInsensitive) const;

  // Calls `part(bytes, size)` for every input the constructor reads, in a fixed order.
  template <typename Part>
  static void VisitInputs(const TDataCursor& cursor, Part&& part);

  TDataCursor& cursor_;
  std::vector<uint8_t> inputs_;  // the inputs' bytes at construction
  uint16_t languageId_ = 0;
  uint16_t sortId_ = 0;
  unsigned char highest_ = 0xFF;  // the character that sorts last under the table's collation
  std::vector<TKeyOrder> orders_;  // by index number: 0 primary, 1..n secondary
  std::vector<bool> usable_;
  TKeyOrder text_;
  std::vector<uint16_t> textFields_;
};

}  // namespace dorv
