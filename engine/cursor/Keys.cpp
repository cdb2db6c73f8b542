/*
 * Turns records into index keys, orders keys, and keeps the active index's page tree up to date. A
 * key has one segment per field, a presence byte and then the encoded value, with the record's
 * identity at the end in a non-unique index. TKeyOrder::Load fixes this layout, and BuildKey and
 * CompareKeys must agree on it, above all on which of them reverses a descending field.
 * TActiveIndex searches with that order and records the pages met in path_, from which InsertKey
 * and DeleteKey change the leaf.
 */
#include "engine/cursor/Keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/KeyEncoding.h"

namespace dorv {

namespace {

// High byte first, so that comparing bytes compares the numbers: 258 in four bytes becomes 00 00
// 01 02.
void PutBE(uint64_t v, int bytes, uint8_t* out) {
  for (int k = bytes - 1; k >= 0; --k) {
    out[k] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// A length of zero or less counts as equal: prefix comparisons can run out of bytes, and a
// negative length must not become a huge size_t.
int Bytes(const uint8_t* a, const uint8_t* b, int n) { return n > 0 ? CompareBytes(a, b, size_t(n)) : 0; }

void UpperText(const TKeyLanguage& language, uint8_t* text, int n) {
  ToUpperByLanguage(language.languageId, language.sortId, reinterpret_cast<char*>(text), size_t(n));
}

}  // namespace

void EncodeKeyUInt32(uint32_t v, uint8_t* out) { PutBE(v, 4, out); }

void EncodeKeyExtended(const uint8_t* ten, uint8_t* out) {
  // 80-bit extended: 64-bit mantissa then sign and 15-bit exponent, little-endian.
  for (int k = 0; k < 10; ++k) out[k] = ten[9 - k];
  const bool negative = (out[0] & 0x80) != 0;
  bool zero = true;
  for (int k = 0; k < 10; ++k)
    if ((k == 0 ? (out[0] & 0x7F) : out[k]) != 0) zero = false;
  // Positive numbers get the top bit set; negative ones are complemented whole, which clears it
  // and puts greater magnitudes first. 1.0 (3F FF 80 ...) becomes BF FF 80 ..., -1.0 becomes 40 00
  // 7F ... and -2.0 becomes 3F FF 7F ..., so they sort -2, -1, 1. Minus zero takes the first
  // branch and equals zero.
  if (!negative || zero) {
    out[0] |= 0x80;
  } else {
    for (int k = 0; k < 10; ++k) out[k] = uint8_t(~out[k]);
  }
}

// Gives the decimal as an integer in units of 1/10000. 123.45, stored as digits 12345 with 2
// places, is multiplied by 10 twice to 1234500; 1.234567 with 6 places becomes (1234567 + 50) /
// 100 = 12346.
int64_t BcdToScaled(const uint8_t* bcd) {
  const int precision = std::min<int>(bcd[0], 64);
  const int places = std::min(bcd[1] & 0x3F, precision);
  const bool negative = (bcd[1] & 0x80) != 0;
  // Far above any int64 result; a larger value saturates.
  const __int128 cap = (__int128)1 << 100;
  __int128 v = 0;
  for (int d = 0; d < precision; ++d) {
    const uint8_t byte = bcd[2 + d / 2];
    const int digit = std::min((d % 2 == 0) ? (byte >> 4) : (byte & 0x0F), 9);
    v = v < cap ? v * 10 + digit : cap;
  }
  if (places <= 4) {
    for (int k = places; k < 4; ++k) v = v < cap ? v * 10 : cap;
  } else {
    __int128 div = 1;
    for (int k = 4; k < places; ++k) div *= 10;
    v = (v + div / 2) / div;  // halves away from zero: the sign comes after
  }
  const __int128 max = std::numeric_limits<int64_t>::max();
  if (v > max) v = max;
  return negative ? -int64_t(v) : int64_t(v);
}

void EncodeKeyValue(const TKeyField& field, const uint8_t* value, uint8_t* out) {
  switch (field.type) {
    case 1: {  // string: the characters, zero-padded
      // The last storage byte is kept for a zero, and the zeros after the text make ab sort before
      // abc.
      int n = 0;
      const int most = std::max<int>(field.storageSize - 1, 0);
      while (n < most && value[n]) ++n;
      std::memcpy(out, value, size_t(n));
      std::memset(out + n, 0, size_t(field.storageSize - n));
      break;
    }
    case 2:
    case 6:
    case 10:
      EncodeInt32Key(int32_t(GetLE(value, 4)), out);
      break;
    case 5:
      EncodeInt16Key(int16_t(GetLE(value, 2)), out);
      break;
    case 4:
    case 12:
      // Stays unsigned: the bytes FE FF are 65534 here, while the cast in the 16-bit case above
      // makes them -2.
      EncodeWordKey(uint16_t(GetLE(value, 2)), out);
      break;
    case 13:
      // The stored bytes are little-endian and would not sort by value under byte comparison;
      // the key takes the big-endian form of the other integers.
      EncodeKeyUInt32(uint32_t(GetLE(value, 4)), out);
      break;
    case 18:
      EncodeInt64Key(int64_t(GetLE(value, 8)), out);
      break;
    case 7:
    case 11: {
      double d;
      std::memcpy(&d, value, 8);
      EncodeFloatKey(d, out);
      break;
    }
    case 8:
      // The key has four decimal places, so 1.00001 and 1.00002 both give 10000 and have equal key
      // bytes.
      EncodeBcdKey(BcdToScaled(value), out);
      break;
    case 14:
      // Like a float: the stored little-endian bytes would not sort by value.
      EncodeKeyExtended(value, out);
      break;
    default:
      std::memcpy(out, value, field.storageSize);
      break;
  }
}

TKeyField TKeyField::FromDescriptor(const uint8_t* d, bool descending) {
  TKeyField f;
  f.type = d[field_desc::kType];
  f.subtype = d[field_desc::kSubType];
  f.declaredSize = d[field_desc::kDeclaredSize];
  f.storageSize = d[field_desc::kStorageSize];
  f.recordOffset = le::U16(d + field_desc::kOffset);
  f.descending = descending;
  return f;
}

// ---- TKeyOrder ----------------------------------------------------------------------------

void TKeyOrder::Load(int i, const uint8_t* d,
                     const std::function<const uint8_t*(int fieldNumber)>& fieldDescriptor,
                     const std::string& table) {
  // The language is not loaded here; whoever loads an order has to set it, as SelectIndex does,
  // before keys are built or compared.
  indexNumber = i;
  name.assign(reinterpret_cast<const char*>(d + index_desc::kName + 1),
              std::min<int>(d[index_desc::kName], 30));
  if (i == kDeletedIndex)
    keyLength = kDeletedKeyLength;
  else if (i == kTextIndex)
    keyLength = kTextKeyLength;
  else
    keyLength = int16_t(le::U16(d + index_desc::kKeyLength));
  descending = d[index_desc::kDescending] != 0;
  caseInsensitive = d[index_desc::kCaseInsensitive] != 0;
  unique = i == kDeletedIndex || d[index_desc::kUnique] != 0;
  fields.clear();
  const int n = std::min<int>(d[index_desc::kKeyFieldCount], table_limits::kMaxKeyFields);
  for (int k = 0; k < n; ++k) {
    int number = int16_t(le::U16(d + index_desc::kKeyFields + 2 * k));
    const uint8_t* fd = fieldDescriptor ? fieldDescriptor(number) : nullptr;
    // A field that cannot be resolved ends the list; the count then falls short of the
    // descriptor's, and an ordinary index is refused below.
    if (!fd) break;
    fields.push_back(TKeyField::FromDescriptor(fd, d[index_desc::kFieldDescending + k] != 0));
  }
  // Key buffers hold kMaxKeyLength bytes and keys are built and compared over the stored length:
  // a length that does not match the fields would write or read past the buffers.
  if (i == kDeletedIndex || i == kTextIndex) return;
  int layout = 0;
  // Each field takes its key bytes and one presence byte: fields of 4 and 20 bytes make 26, and a
  // non-unique index adds kRecordSuffixSize.
  for (const TKeyField& f : fields) layout += f.KeySize() + 1;
  if (!fields.empty() && !unique) layout += kRecordSuffixSize;
  const bool allFields = fieldDescriptor == nullptr || int(fields.size()) == d[index_desc::kKeyFieldCount];
  if (keyLength < 0 || keyLength > kMaxKeyLength || !allFields || (!fields.empty() && keyLength != layout))
    RaiseEngineError(DORV_HEADERCORRUPT, {.table = table, .index = name});
}

int TKeyOrder::CompareLanguage(const uint8_t* a, const uint8_t* b, int n) const {
  if (n <= 0) return 0;
  // Key texts are zero-padded; a text that fills its segment has no terminator, so n bounds it.
  int c = CompareByLanguage(language.languageId, language.sortId, reinterpret_cast<const char*>(a), false,
                            size_t(n), reinterpret_cast<const char*>(b));
  // Reduced to -1, 0 or 1, so that CompareKeys can negate the result without overflow.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The length may be shorter than the key: only that many leading bytes take part, and keys that
// agree so far compare as equal.
int TKeyOrder::CompareKeys(const uint8_t* a, const uint8_t* b, int length) const {
  if (indexNumber == kTextIndex && language.languageId == 0 && length == kTextKeyLength) {
    // The word index's whole keys without a language, the batches' most frequent comparison:
    // marker and field number, the words as strncmp compares them, the identities.
    const uint32_t ha = uint32_t(a[0]) << 16 | uint32_t(a[1]) << 8 | a[2];
    const uint32_t hb = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    if (ha != hb) return ha < hb ? -1 : 1;
    const int c = std::strncmp(reinterpret_cast<const char*>(a + text_key::kWord),
                               reinterpret_cast<const char*>(b + text_key::kWord), text_key::kWordLength);
    if (c) return c < 0 ? -1 : 1;
    const uint32_t ia = le::U32BE(a + text_key::kIdentity), ib = le::U32BE(b + text_key::kIdentity);
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  }
  if (indexNumber == kTextIndex) {
    int c = Bytes(a, b, std::min(length, text_key::kWord));
    if (c || length <= text_key::kWord) return c;
    c = CompareLanguage(a + text_key::kWord, b + text_key::kWord,
                        std::min(length - text_key::kWord, text_key::kWordLength));
    if (c || length <= text_key::kIdentity) return c;
    return Bytes(a + text_key::kIdentity, b + text_key::kIdentity,
                        std::min(length, kTextKeyLength) - text_key::kIdentity);
  }
  if (indexNumber == kDeletedIndex) return Bytes(a, b, length);
  // Without a language a descending field needs no care here, since BuildKey has complemented its
  // bytes already; only an index that is descending as a whole is reversed.
  if (language.languageId == 0) {
    int c = Bytes(a, b, length);
    return descending ? -c : c;
  }
  int offset = 0;
  for (const TKeyField& f : fields) {
    if (offset >= length) break;
    const int remaining = length - offset;
    // With a language BuildKey leaves the bytes as they are, because a collation cannot compare
    // complemented text, so the field's direction is applied here.
    const bool reversed = descending || f.descending;
    int c;
    if (f.type == 1) {
      // The presence byte decides first, so NULL (0) is never compared with a value (1) by the
      // collation. If the length ends right after that byte, remaining - 1 is 0 and the segments
      // count as equal.
      c = Bytes(a + offset, b + offset, 1);
      if (c == 0) c = CompareLanguage(a + offset + 1, b + offset + 1, std::min(f.KeySize(), remaining - 1));
    } else {
      c = Bytes(a + offset, b + offset, std::min(f.KeySize() + 1, remaining));
    }
    if (c) return reversed ? -c : c;
    offset += f.KeySize() + 1;
  }
  // What is left is the identity of a non-unique key, which orders records whose fields are equal;
  // a single field's direction does not touch it.
  if (offset < length) {
    int c = Bytes(a + offset, b + offset, length - offset);
    return descending ? -c : c;
  }
  return 0;
}

void TKeyOrder::BuildKey(const uint8_t* record, uint8_t* key) const {
  // Clearing the whole key gives all NULLs of a field the same bytes; leftovers in the buffer
  // would make equal keys differ.
  std::memset(key, 0, size_t(keyLength));
  int offset = 0;
  for (const TKeyField& f : fields) {
    const int size = f.KeySize();
    if (offset + 1 + size > keyLength) break;
    uint8_t* seg = key + offset;
    // An auto-increment field has no presence byte in the record: its value is the record's
    // identity and it counts as present.
    const bool present = f.IsAutoInc() || record[f.recordOffset] == 1;
    const uint8_t* value = f.IsAutoInc() ? record + record_image::kIdentity : record + f.recordOffset + 1;
    seg[0] = present ? 1 : 0;
    if (present) {
      EncodeKeyValue(f, value, seg + 1);
      if (f.type == 1 && caseInsensitive) {
        int n = 0;
        while (n < f.declaredSize && seg[1 + n]) ++n;
        UpperText(language, seg + 1, n);
      }
    }
    // This comes after the upper-casing, which needs readable text. The presence byte turns as
    // well: 01 becomes FE and NULL's 00 becomes FF, so NULLs go to the end of a descending field.
    // An index descending as a whole is left alone, as CompareKeys reverses it.
    if (f.descending && !descending && language.languageId == 0) {
      const int inverted = 1 + (f.type == 1 ? f.declaredSize : size);
      for (int k = 0; k < inverted; ++k) seg[k] = uint8_t(~seg[k]);
    }
    offset += size + 1;
  }
  // The identity makes keys distinct: two records with the value 5 and identities 7 and 9 have two
  // entries, and each can be found and deleted by its own key.
  if (!unique && keyLength >= kRecordSuffixSize)
    EncodeInt32Key(le::I32(record + record_image::kIdentity), key + keyLength - kRecordSuffixSize);
}

void TKeyOrder::BuildStatusKey(const uint8_t* record, uint8_t* key) {
  key[0] = record[record_image::kStatus];
  EncodeInt32Key(le::I32(record + record_image::kIdentity), key + 1);
}

void TKeyOrder::BuildTextKey(int fieldNumber, const char* word, int wordLength, int32_t identity,
                             uint8_t* key) const {
  std::memset(key, 0, kTextKeyLength);
  key[0] = 1;
  PutBE(uint16_t(fieldNumber), 2, key + 1);
  // Words are cut at kWordLength, so longer ones with the same beginning share their word part; a
  // negative length counts as empty.
  const int n = std::clamp(wordLength, 0, text_key::kWordLength);
  std::memcpy(key + text_key::kWord, word, size_t(n));
  UpperText(language, key + text_key::kWord, n);
  EncodeInt32Key(identity, key + text_key::kIdentity);
}

// ---- index selection ----------------------------------------------------------------------

namespace {

std::string TrimmedUpper(std::string text) {
  size_t first = text.find_first_not_of(' ');
  size_t last = text.find_last_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  ToUpperByLanguage(0, 0, text);
  return text;
}

}  // namespace

int FindIndexNumber(const TIndexFile& file, const std::string& name) {
  const std::string wanted = TrimmedUpper(name);
  for (int i = 0; i <= file.IndexCount() && i < kDeletedIndex; ++i) {
    const uint8_t* d = file.Descriptor(i);
    std::string own(reinterpret_cast<const char*>(d + index_desc::kName + 1),
                    std::min<int>(d[0], 30));
    // A secondary index without a name is passed over, while a nameless primary is found by a
    // blank name.
    if (i > 0 && own.empty()) continue;
    if (TrimmedUpper(own) == wanted) return i;
  }
  RaiseEngineError(DORV_INVALIDINDEXNAME, {.table = file.TableName(), .index = name});
}

// ---- TActiveIndex -------------------------------------------------------------------------

void TActiveIndex::Select(const TKeyOrder& order) {
  order_ = order;
  recordOrder_ = false;
  path_.Reset();
  path_.comparer = &order_;
}

void TActiveIndex::SelectIndex(int i, const std::function<const uint8_t*(int fieldNumber)>& fieldDescriptor,
                               const TKeyLanguage& language) {
  path_.Reset();
  path_.comparer = &order_;
  order_ = TKeyOrder();
  order_.indexNumber = i;
  order_.language = language;
  // No index, the primary of a file with NoReuse, and numbers outside the descriptors all mean
  // record order; no descriptor is read for them.
  recordOrder_ =
      i == kNoIndex || (i == kPrimaryIndex && file_.NoReuse()) || i < 0 || i >= kIndexDescCount;
  if (recordOrder_) return;
  order_.Load(i, file_.Descriptor(i), fieldDescriptor, file_.TableName());
  order_.language = language;
}

TPage* TActiveIndex::TreePage(int i, int32_t p, bool checkChanges) {
  // The next page number would append a new page, and one past it is no page of the file: a
  // link there is damage, never a page to read.
  if (p < 1 || (!file_.IsTemporary(i) && p >= file_.NextPageNumber())) RaiseCorrupt();
  return file_.GetPage(i, p, false, checkChanges);
}

void TActiveIndex::RaiseCorrupt() const {
  RaiseEngineError(DORV_INDEXCORRUPT, {.table = file_.TableName(), .index = order_.name});
}

void TActiveIndex::RaiseDuplicateKey() const {
  RaiseEngineError(DORV_KEYVIOL, {.table = file_.TableName(), .index = order_.name});
}

// Finds the leaf for the key and records the way in path_, with the root at level 1. A delta other
// than 0 is added to the record count of each interior entry passed, so the caller must then
// really add or remove the key in the leaf, or the counts no longer match.
bool TActiveIndex::Descend(const uint8_t* key, int delta) {
  const int i = order_.indexNumber;
  path_.Reset();
  path_.comparer = &order_;
  int32_t p = file_.RootPage(i);
  if (!p) return false;
  // A reader restarts from the root up to three times. An update cannot: counts already changed on
  // the way down would be changed twice, so it raises at once.
  for (int attempt = 0;;) {
    // Updates run under the table's write lock: their pages are read without looking for changes.
    TPage* raw = TreePage(i, p, delta == 0);
    if (!raw) {
      // The table changed underneath: the caches are fresh, start again from the root.
      if (++attempt > 3 || delta) RaiseCorrupt();
      path_.Reset();
      p = file_.RootPage(i);
      if (!p) return false;
      continue;
    }
    TPinnedPage page(file_, raw);
    if (path_.depth >= kMaxIndexDepth) RaiseCorrupt();
    ++path_.depth;
    path_.page[path_.depth] = p;
    path_.level = path_.depth;
    if (page->IsLeaf()) {
      TPageSearch s = page->SearchInsert(order_, key, order_.keyLength);
      path_.position[path_.depth] = s.position;
      return s.found;
    }
    if (page->pageType == kPageRaw) RaiseCorrupt();
    TPageSearch s = page->SearchChild(order_, key, order_.keyLength);
    path_.position[path_.depth] = s.position;
    if (delta && page->HasRecordCounts()) page->SetEntryCount(s.position, page->EntryCount(s.position) + delta);
    p = page->EntryValue(s.position);
  }
}

bool TActiveIndex::FindKey(const uint8_t* key) { return Descend(key, 0); }

bool TActiveIndex::KeyExists(const uint8_t* key) {
  const int i = order_.indexNumber;
  // Keys of other indexes end in the record's identity, so two records never share one; the answer
  // is false without a search, and path_ stays as it was.
  if (order_.unique || i == kDeletedIndex || i == kTextIndex) return FindKey(key);
  return false;
}

void TActiveIndex::InsertKey(const uint8_t* key, int32_t value) {
  const int i = order_.indexNumber;
  if (file_.RootPage(i) == 0) {
    TPinnedPage root(file_, file_.NewPage(i));
    root->pageType = kPageRootLeaf;
    root->PutEntry(0, key, 1, value);
    file_.SetRootPage(i, root->pageNumber);
    path_.Reset();
    path_.comparer = &order_;
    path_.depth = path_.level = 1;
    path_.page[1] = root->pageNumber;
    path_.position[1] = 1;
    return;
  }
  Descend(key, +1);
  TPinnedPage leaf(file_, TreePage(i, path_.page[path_.depth], false));
  path_.level = path_.depth;
  leaf->InsertEntry(path_, key, 1, value);
}

void TActiveIndex::DeleteKey(const uint8_t* key) {
  const int i = order_.indexNumber;
  // A first descent without delta proves that the key exists. Lowering counts on the way to a
  // missing key would leave them wrong when the error is raised.
  if (!FindKey(key)) RaiseCorrupt();
  Descend(key, -1);
  TPinnedPage leaf(file_, TreePage(i, path_.page[path_.depth], false));
  path_.level = path_.depth;
  leaf->DeleteEntry(path_);
}

void TActiveIndex::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t value) {
  DeleteKey(oldKey);
  InsertKey(newKey, value);
}

void TActiveIndex::CollectSubtree(int i, int32_t p, int depth, std::set<int32_t>& seen,
                                  std::vector<int32_t>& pages) {
  // A child named twice (or an ancestor named as a child) would be freed twice, which knots the
  // free list, and a loop would multiply the walk at every level.
  if (depth > kMaxIndexDepth || p < 1 || !seen.insert(p).second) RaiseCorrupt();
  // The child numbers are copied out so that the page is unpinned before the recursion, which then
  // does not hold one page per level.
  std::vector<int32_t> children;
  {
    TPinnedPage page(file_, TreePage(i, p, false));
    if (!page->IsLeaf() && page->pageType != kPageRaw)
      for (int n = 1; n <= page->entryCount; ++n) children.push_back(page->EntryValue(n));
  }
  for (int32_t c : children) CollectSubtree(i, c, depth + 1, seen, pages);
  pages.push_back(p);  // children before parents
}

void TActiveIndex::EmptyIndex(int i, bool remove) {
  if (!exclusive) RaiseEngineError(DORV_NEEDEXCLACCESS, {.table = file_.TableName()});
  if (readOnly) RaiseEngineError(DORV_OSEACCES, {.table = file_.TableName()});
  if (int32_t root = file_.RootPage(i)) {
    // The whole tree is checked before a page is freed, so a refused tree stays as it was.
    std::set<int32_t> seen;
    std::vector<int32_t> pages;
    CollectSubtree(i, root, 1, seen, pages);
    for (int32_t p : pages) {
      TPinnedPage page(file_, TreePage(i, p, false));
      file_.FreePage(i, page.get());
    }
  }
  // Root 0 is the mark of an empty index; the next InsertKey builds a new root leaf.
  file_.SetRootPage(i, 0);
  if (remove) file_.RemoveIndex(i, true);
  if (order_.indexNumber == i) path_.Reset();
}

// The interior entries must carry record counts; unlike TIndexWalker::CountBelow, this has no walk
// over the leaves to take their place.
int64_t TActiveIndex::CountLeft(const uint8_t* key) {
  const int i = order_.indexNumber;
  int32_t p = file_.RootPage(i);
  int64_t left = 0;
  for (int depth = 0; p; ++depth) {
    if (depth >= kMaxIndexDepth) RaiseCorrupt();
    TPinnedPage page(file_, TreePage(i, p, false));
    if (page->IsLeaf()) {
      TPageSearch s = page->SearchInsert(order_, key, order_.keyLength);
      // Only entries strictly below count. With 12 left of this leaf, a key found at entry 3 gives
      // 14, and an absent key with entry 3 below it gives 15.
      return left + (s.found ? s.position - 1 : s.position);
    }
    TPageSearch s = page->SearchChildCounting(order_, key, order_.keyLength);
    left += s.countLeft;
    p = page->EntryValue(s.position);
  }
  return left;
}

bool TActiveIndex::SeekOrdinal(int64_t n) {
  const int i = order_.indexNumber;
  // The path is rebuilt from here on. After a false answer it may hold part of a descent and is no
  // position to read from.
  path_.Reset();
  path_.comparer = &order_;
  int32_t p = file_.RootPage(i);
  if (n < 1 || !p) return false;
  while (p) {
    if (path_.depth >= kMaxIndexDepth) RaiseCorrupt();
    TPinnedPage page(file_, TreePage(i, p, false));
    ++path_.depth;
    path_.page[path_.depth] = p;
    path_.level = path_.depth;
    if (page->IsLeaf()) {
      if (n > page->entryCount) return false;
      path_.position[path_.depth] = int(n);
      return true;
    }
    int pos = 1;
    while (pos < page->entryCount && n > page->EntryCount(pos)) n -= page->EntryCount(pos++);
    if (n > page->EntryCount(pos)) return false;
    path_.position[path_.depth] = pos;
    p = page->EntryValue(pos);
  }
  return false;
}

int32_t TActiveIndex::CurrentValue() {
  if (path_.depth < 1) RaiseCorrupt();
  TPinnedPage leaf(file_, TreePage(order_.indexNumber, path_.page[path_.depth], false));
  const int pos = path_.position[path_.depth];
  // Position 0 is what a failed FindKey leaves when the key sorts before the whole leaf. After
  // other failed searches the path is on the entry below the key, so callers must look at
  // FindKey's answer and not rely on this check.
  if (pos < 1 || pos > leaf->entryCount) RaiseCorrupt();
  return leaf->EntryValue(pos);
}

}  // namespace dorv
