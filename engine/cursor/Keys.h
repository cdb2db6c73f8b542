#pragma once
// Keys of the table's indexes: building a key from a record image, the order of keys of one
// index (TKeyOrder), and the single-key operations of a cursor's active index on its B-tree
// (TActiveIndex: find, insert, delete, replace, empty, counting). A TActiveIndex belongs to one
// cursor and is used by the thread that holds the cursor's table.
//
// Key layout: per key field a presence byte (1 value, 0 null) and the field's key encoding, then,
// for a non-unique index, the record identity (4 bytes). Encodings are big-endian so that an
// unsigned byte comparison gives value order (docs/index-format.md lists them per type).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/IndexFile.h"
#include "engine/storage/IndexPage.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

inline constexpr int kNoIndex = 255;
// One key field: its type, sizes, place in the record and direction.
struct TKeyField {
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint16_t declaredSize = 0;
  uint16_t storageSize = 0;
  uint16_t recordOffset = 0;
  bool descending = false;

  // Key bytes after the presence byte: the storage size, 8 for BCD.
  int KeySize() const { return type == field_type::kBcd ? table_limits::kBcdKeySize : storageSize; }
  bool IsAutoInc() const { return type == field_type::kInteger && subtype == field_subtype::kAutoInc; }
  static TKeyField FromDescriptor(const uint8_t* fieldDescriptor, bool descending);
};

// The table's locale: language 0 compares bytes; others use the language's string comparison.
struct TKeyLanguage {
  uint16_t languageId = 0;
  uint16_t sortId = 0;
};

// Key encodings the shared helpers (engine/base/KeyEncoding.h) do not cover: 32-bit unsigned
// integers big-endian, and 80-bit extended floats sign-adjusted like doubles.
void EncodeKeyUInt32(uint32_t v, uint8_t* out);
void EncodeKeyExtended(const uint8_t* tenBytes, uint8_t* out);
// BCD record (precision, sign/places, 32 bytes of digits) to ten-thousandths, rounded.
int64_t BcdToScaled(const uint8_t* bcd);
// The key encoding of a field value stored little-endian at `value` (storage size bytes).
void EncodeKeyValue(const TKeyField& field, const uint8_t* value, uint8_t* out);

// The order and layout of one index's keys: the cursor's active-index state.
class TKeyOrder : public TKeyComparer {
 public:
  int indexNumber = kNoIndex;
  std::string name;
  int keyLength = 0;
  bool unique = false;
  bool caseInsensitive = false;
  bool descending = false;
  std::vector<TKeyField> fields;
  TKeyLanguage language;

  // Loads index i's state from its descriptor; `fieldDescriptor(n)` gives the 768-byte
  // descriptor of field number n. A key length that does not match the key fields (or passes
  // kMaxKeyLength), or a key field that does not exist, raises DORV_HEADERCORRUPT for `table`.
  void Load(int i, const uint8_t* indexDescriptor,
            const std::function<const uint8_t*(int fieldNumber)>& fieldDescriptor,
            const std::string& table = {});

  int CompareKeys(const uint8_t* a, const uint8_t* b, int length) const override;
  void BuildKey(const uint8_t* record, uint8_t* key) const;
  static void BuildStatusKey(const uint8_t* record, uint8_t* key);
  // Sys Text key: marker, field number, upper-cased word (61 bytes), record identity.
  void BuildTextKey(int fieldNumber, const char* word, int wordLength, int32_t identity, uint8_t* key) const;

 private:
  int CompareLanguage(const uint8_t* a, const uint8_t* b, int n) const;
};

// The number of the primary or secondary index named `name` (trimmed, ignoring case; the primary's
// name is empty); raises DORV_INVALIDINDEXNAME with the name and the table name when none has it.
int FindIndexNumber(const TIndexFile& file, const std::string& name);

// The B-tree operations of a cursor's active index.
class TActiveIndex {
 public:
  explicit TActiveIndex(TIndexFile& file) : file_(file) {}

  void Select(const TKeyOrder& order);
  // Makes index i active with its state loaded from the file's descriptor. 255, or 0 in a table
  // without a primary index, selects record-number order and loads no descriptor.
  void SelectIndex(int i, const std::function<const uint8_t*(int fieldNumber)>& fieldDescriptor,
                   const TKeyLanguage& language);
  // Record-number order: no index is active.
  bool RecordOrder() const { return recordOrder_; }
  const TKeyOrder& Order() const { return order_; }
  TIndexPath& Path() { return path_; }

  bool FindKey(const uint8_t* key);
  bool KeyExists(const uint8_t* key);
  void InsertKey(const uint8_t* key, int32_t value);
  void DeleteKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t value);
  [[noreturn]] void RaiseDuplicateKey() const;
  // Frees every page of index i's tree (children first), then clears its root or removes it.
  void EmptyIndex(int i, bool remove);

  // Entries whose keys sort below `key` (from the record counts; indexes with counts only).
  int64_t CountLeft(const uint8_t* key);
  // Positions the path on the n-th entry (1-based) in index order; false when out of range.
  bool SeekOrdinal(int64_t n);
  // Slot number of the entry the path stands on.
  int32_t CurrentValue();

  bool exclusive = true;  // set by the cursor: EmptyIndex needs an exclusive, writable table
  bool readOnly = false;

 private:
  // Descends to the leaf for `key`, adding `delta` to the counts followed; leaf found flag.
  bool Descend(const uint8_t* key, int delta);
  [[noreturn]] void RaiseCorrupt() const;
  // Page p of index i's tree, pinned (null as GetPage answers when the table changed);
  // DORV_INDEXCORRUPT for a page number that is not a page of the file.
  TPage* TreePage(int i, int32_t p, bool checkChanges);
  // Appends the pages of the subtree at p to `pages`, children before parents; DORV_INDEXCORRUPT
  // for a page met twice (`seen`) or a tree deeper than kMaxIndexDepth.
  void CollectSubtree(int i, int32_t p, int depth, std::set<int32_t>& seen, std::vector<int32_t>& pages);

  TIndexFile& file_;
  TKeyOrder order_;
  TIndexPath path_;
  bool recordOrder_ = false;
};

}  // namespace dorv
