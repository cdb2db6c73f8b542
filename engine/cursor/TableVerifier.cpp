/*
 * Checks a table's data, index and BLOB files against one another and gathers whatever disagrees
 * as problems with a file and a place. Headers, field descriptors and index descriptors come
 * first, and the rest is skipped when they cannot be relied on. One pass over the record slots
 * then follows the BLOB chains and builds the entries that each walkable index should hold; the
 * index trees are read afterwards and compared with those entries. Pages and blocks are marked
 * with an owner when reached, which exposes shared, looping and orphaned ones, so the sweeps for
 * orphans must follow the walks.
 */
#include "engine/cursor/TableVerifier.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/TextWords.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/Block.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/IndexPage.h"
#include "engine/storage/Record.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

// The file part is an extension such as ".DAT", so it joins the table name without a space: table
// "Orders", file ".DAT", place "slot 7" and text "status byte 9" give "Orders.DAT slot 7: status
// byte 9".
std::string FormatProblem(const TVerifyProblem& p, const std::string& table) {
  return table + p.file + " " + p.place + ": " + p.text;
}

namespace {

constexpr const char* kData = ".DAT";
constexpr const char* kIndex = ".IDX";
constexpr const char* kBlob = ".BLB";

// Slots read per file read.
constexpr int64_t kChunkBytes = 1 << 20;

// A BLOB field's value bytes: the first block, then the value number.
constexpr int kBlobFirstBlock = 0;
constexpr int kBlobValueNumber = 4;

// Owners of index pages.
constexpr int16_t kNoOwner = 0;
// The owner codes form ranges that OwnerText takes apart again: the tree of index 3 is 4 and its
// free list is 103. Index numbers therefore have to stay below 99, or a tree code would run into
// the free-list range.
constexpr int16_t kTreeOwner = 1;       // + index number
constexpr int16_t kFreeOwner = 100;     // + index number
constexpr int16_t kChainOwner = 200;    // the parameter chain of Sys Text

std::string Num(int64_t v) { return std::to_string(v); }

// Entries of one index, flat: key bytes then the slot number big-endian, so that a byte
// comparison orders them by key and then by slot.
class TEntrySet {
 public:
  // An entry is the key plus 4 bytes of slot number, so 1000 entries with 8-byte keys take 12000
  // bytes in one buffer, without an allocation for each entry.
  explicit TEntrySet(int keyLength = 0) : k_(keyLength), w_(keyLength + 4) {}
  // `key` must hold k_ bytes and must not point into this set's own buffer, because the resize may
  // move that buffer before the key is copied.
  void Add(const uint8_t* key, int32_t slot) {
    const size_t at = bytes_.size();
    bytes_.resize(at + size_t(w_));
    std::memcpy(bytes_.data() + at, key, size_t(k_));
    // Big-endian makes memcmp agree with the numeric order of slots: 255 is 00 00 00 FF and 256 is
    // 00 00 01 00. In little-endian order 256 would sort before 255.
    le::PutU32BE(bytes_.data() + at + k_, uint32_t(slot));
  }
  size_t Count() const { return w_ ? bytes_.size() / size_t(w_) : 0; }
  const uint8_t* At(size_t n) const { return bytes_.data() + n * size_t(w_); }
  int32_t Slot(size_t n) const { return int32_t(le::U32BE(At(n) + k_)); }
  // Positions in byte order.
  std::vector<uint32_t> Sorted() const {
    // Positions are sorted and the entries stay where they are. The stored order is the tree
    // order, which CheckOrder needs and which actualPages runs parallel to.
    std::vector<uint32_t> order(Count());
    for (size_t n = 0; n < order.size(); ++n) order[n] = uint32_t(n);
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      return std::memcmp(At(a), At(b), size_t(w_)) < 0;
    });
    return order;
  }
  // Both sets must have the same key length, since the width of this one is used for both.
  // PrepareIndexes creates the expected and the actual set of an index with the same length.
  int Compare(const TEntrySet& other, size_t a, size_t b) const {
    return std::memcmp(At(a), other.At(b), size_t(w_));
  }
  int KeyLength() const { return k_; }

 private:
  int k_;
  int w_;
  std::vector<uint8_t> bytes_;
};

// What the verifier knows about one index it checks.
struct TIndexCheck {
  // The two sides of one index: CheckRecords fills `expected` from the data file, and TTreeWalk
  // fills `actual` from the pages. Both stay empty for an index that is not walkable, and it is
  // then left out of the comparison.
  int number = 0;
  std::string label;  // "index 'ByName'", "primary index", "Sys Deleted", "Sys Text"
  TKeyOrder order;
  TPage::TSettings settings;
  bool walkable = false;  // the descriptor allows its pages to be read
  TEntrySet expected;
  TEntrySet actual;
  std::vector<int32_t> actualPages;  // leaf page of each actual entry, in tree order
};

// Holds the state of one verification run. Later steps depend on what earlier ones stored here, so
// an object is meant for a single Run, and the source, options and report it refers to must
// outlive it.
class TVerifier {
 public:
  TVerifier(const TVerifySource& source, const TVerifyOptions& options, TVerifyReport& report)
      : src_(source), opt_(options), rep_(report) {}

  // The order of the steps matters. PrepareIndexes sizes the page owners before the settings chain
  // claims pages; the text settings and BLOB layout must be known before CheckRecords splits words
  // and walks chains; the data free list uses the statuses and links gathered there; and the two
  // orphan searches need the owners set by the trees, chains and free lists.
  void Run() {
    if (!src_.data || !src_.index) {
      Problem(kData, "files", "the table's files are not open");
      return;
    }
    if (!ReadStructure()) {
      rep_.structureSound = false;
      return;
    }
    PrepareIndexes();
    PrepareBlobs();
    ReadTextSettingsChain();
    CheckRecords();
    CheckDataFreeList();
    CheckIndexes();
    CheckPageOwners();
    CheckBlobFreeList();
  }

 private:
  // --- reporting --------------------------------------------------------------------------------

  void Problem(const char* file, std::string place, std::string text) {
    // The count goes on past the limit while the list stops growing. With a limit of 100 and 5000
    // problems, the report holds the first 100 and a count of 5000, so badly damaged files do not
    // fill memory with texts.
    ++rep_.problemCount;
    if (rep_.problems.size() < opt_.problemLimit) rep_.problems.push_back({file, std::move(place), std::move(text)});
  }

  void Progress(const char* stage, int64_t done, int64_t total) {
    if (opt_.progress) opt_.progress(stage, done, total);
  }

  // --- raw reads --------------------------------------------------------------------------------

  // Whole reads only: false when the file ends before `n` bytes.
  static bool ReadAt(TFileHandler* h, int64_t offset, uint8_t* buffer, int64_t n) {
    // An empty read succeeds, which a table without fields needs for its empty descriptor area.
    // The length is narrowed to 32 bits below, so callers must stay within that range.
    if (n <= 0) return true;
    return h->ReadAt(offset, buffer, int32_t(n), true) == int32_t(n);
  }

  bool Encrypted() const { return header_.Encrypted(); }

  // --- structure --------------------------------------------------------------------------------

  bool ReadStructure() {
    // The sizes are taken once, and later bounds for slots, pages and descriptors derive from
    // them, so the files must not grow or shrink during the run. A false result means that the
    // places of records or index entries cannot be worked out, and Run stops there.
    dataSize_ = src_.data->GetFileSize();
    indexSize_ = src_.index->GetFileSize();
    if (dataSize_ < data_header::kSize || !ReadAt(src_.data, 0, header_.data(), data_header::kSize)) {
      Problem(kData, "header", "the file is shorter than its header (" + Num(dataSize_) + " bytes)");
      return false;
    }
    if (header_.Version() != data_header::kFormatVersion) {
      Problem(kData, "header", "format version " + Num(header_.Version()) + ", not 5");
      return false;
    }
    // The data header is read without deciphering, so its encryption flag can be seen without a
    // key. What follows needs the cipher of an open table.
    if (Encrypted() && !src_.table) {
      Problem(kData, "header", "the table is encrypted: its contents are checked only when it opens");
      return false;
    }
    const int fieldCount = header_.FieldCount();
    // Bounded before the count is used to place the record area and to size the descriptor buffer
    // below.
    if (fieldCount > table_limits::kMaxFields) {
      Problem(kData, "header", "field count " + Num(fieldCount) + " above " + Num(table_limits::kMaxFields));
      return false;
    }
    // Slot numbers start at 1, so slot s begins at area_ + (s - 1) * record size. A file that ends
    // exactly at area_ is valid and holds no records.
    area_ = header_.RecordAreaOffset();
    if (dataSize_ < area_) {
      Problem(kData, "header", "the file ends inside its field descriptors");
      return false;
    }
    if (Encrypted()) {
      // The open table already holds its descriptors in readable form, so they are taken from
      // there and not from the file's bytes.
      fields_ = src_.table->DataFile().FieldDescs();
    } else {
      std::vector<uint8_t> area(size_t(field_desc::kSize) * size_t(fieldCount));
      if (!ReadAt(src_.data, data_header::kSize, area.data(), int64_t(area.size()))) {
        Problem(kData, "header", "the field descriptors cannot be read");
        return false;
      }
      for (int n = 0; n < fieldCount; ++n) fields_.emplace_back(area.data() + size_t(n) * field_desc::kSize);
    }
    // The result is kept and acted on only after the index header has been looked at, so one run
    // can report damage in both files.
    bool sound = CheckFields();

    if (indexSize_ < index_header::kSize || !ReadAt(src_.index, 0, indexHeader_.data(), index_header::kSize)) {
      Problem(kIndex, "header", "the file is shorter than its header (" + Num(indexSize_) + " bytes)");
      return false;
    }
    if (Encrypted()) src_.table->Decipher(TCipherArea::kIndexHeader, indexHeader_.data(), index_header::kSize, 0);
    if (indexHeader_[index_header::kVersion] != index_header::kFormatVersion) {
      Problem(kIndex, "header", "format version " + Num(indexHeader_[index_header::kVersion]) + ", not 5");
      return false;
    }
    secondaryCount_ = indexHeader_[index_header::kSecondaryCount];
    if (secondaryCount_ > table_limits::kMaxSecondaryIndexes) {
      Problem(kIndex, "header", Num(secondaryCount_) + " secondary indexes, more than " +
                                    Num(table_limits::kMaxSecondaryIndexes));
      return false;
    }
    noReuse_ = indexHeader_[index_header::kNoReuse] != 0;
    // From here on the record size is known to equal the space that the fields take. The divisions
    // by it below and in CheckRecords rely on that.
    if (!sound) return false;
    if (!CheckKeyFields()) return false;

    // The remaining rules of the open-time check (names, value texts, locale, index fields).
    TIndexHeaderInfo info = TIndexHeaderInfo::Decode(indexHeader_.data());
    TVerifyInput in;
    in.header = &header_;
    in.fields = &fields_;
    // Rounded down to whole slots, so that a torn tail does not fail the structure check: with the
    // area at 1000, records of 50 bytes and a file of 1130 bytes, this gives 1100. CheckRecords
    // reports the 30 bytes left over.
    in.dataFileSize = area_ + ((dataSize_ - area_) / header_.RecordSize()) * header_.RecordSize();
    TDataHeader counters = header_;
    // Counters are checked below with their places; here only the structure counts.
    counters.SetNextRecord(int32_t((in.dataFileSize - area_) / header_.RecordSize() + 1));
    counters.SetFirstFree(0);
    in.header = &counters;
    // The real page counter is compared with the file size in PrepareIndexes, so the largest value
    // stands in for it here.
    info.nextPage = INT32_MAX;
    in.index = &info;
    in.localeInstalled = [](int16_t language, int16_t sort) {
      return IsLanguageInstalled(uint16_t(language), uint16_t(sort));
    };
    // First the data file's part alone, so that a problem is put on the right file.
    for (const bool withIndex : {false, true}) {
      // The exception carries no place, only an error code. Because the data part has passed alone
      // in the first round, a failure in the second round can be put on the index file.
      in.index = withIndex ? &info : nullptr;
      try {
        VerifyStructure(in, "table");
      } catch (const EDorvEngineError& e) {
        if (e.ErrorCode == DORV_CANNOTLOADLDDRV)
          Problem(kData, "header", "the table's language is not installed");
        else if (withIndex)
          Problem(kIndex, "header", "an index name or field list breaks the structure rules");
        else
          Problem(kData, "header", "a field name or a default, minimum or maximum text breaks the structure rules");
        return false;
      }
    }
    return true;
  }

  // Recomputes the record layout and compares it with the stored one. A field that takes space
  // uses its storage size plus one presence byte, so after a field of 4 bytes the next offset is 5
  // higher. Auto-increment fields share the record's identity and computed fields have no place,
  // so neither moves the running offset.
  bool CheckFields() {
    bool sound = true;
    uint32_t running = record_image::kFields;
    int blobFields = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      TFieldDesc f = fields_[i];
      const std::string place = "field " + Num(int64_t(i) + 1);
      // Read before DeriveSizes sets the size from the type, or the comparison below would hold
      // the derived size against itself.
      const uint8_t storage = f.StorageSize();
      f.DeriveSizes();
      if (f.Type() == field_type::kNone || FieldStorageSize(f.Type(), f.DeclaredSize()) <= 0) {
        Problem(kData, place, "type " + Num(f.Type()) + " cannot be stored");
        sound = false;
        continue;
      }
      const bool sized = f.Type() == field_type::kString || f.Type() == field_type::kBytes ||
                         f.Type() == field_type::kVarBytes;
      if (sized ? f.DeclaredSize() > table_limits::kMaxDeclaredSize : f.DeclaredSize() != 0) {
        Problem(kData, place, "declared size " + Num(f.DeclaredSize()));
        sound = false;
        continue;
      }
      if (storage != f.StorageSize()) {
        Problem(kData, place, "storage size " + Num(storage) + ", its type gives " + Num(f.StorageSize()));
        sound = false;
      }
      if (f.Number() != int16_t(i + 1)) {
        Problem(kData, place, "field number " + Num(f.Number()));
        sound = false;
      }
      if (f.IsBlob()) ++blobFields;
      if (f.IsAutoInc()) {
        if (f.Offset() != record_image::kIdentity) {
          Problem(kData, place, "auto-increment field at offset " + Num(f.Offset()) + ", not 5");
          sound = false;
        }
      } else if (!f.Computed()) {
        if (f.Offset() != running) {
          Problem(kData, place, "offset " + Num(f.Offset()) + ", not " + Num(running));
          sound = false;
        }
        running += uint32_t(f.StorageSize()) + 1;
      }
      // The copy with derived sizes replaces the one from the file, so later steps work with sizes
      // that follow from the type.
      fields_[i] = f;
    }
    // Compared only when the fields passed. A field skipped above leaves `running` short, and the
    // record size would then be reported for a fault that lies elsewhere.
    if (sound && header_.RecordSize() != running) {
      Problem(kData, "header", "record size " + Num(header_.RecordSize()) + ", the fields take " + Num(running));
      sound = false;
    }
    // A wrong count is reported but does not make the structure unsound, because later steps use
    // the number counted from the fields.
    if (header_.BlobFieldCount() != blobFields) {
      Problem(kData, "header", "BLOB field count " + Num(header_.BlobFieldCount()) + ", the fields hold " +
                                   Num(blobFields));
    }
    blobFieldCount_ = blobFields;
    return sound;
  }

  // Every listed index names existing fields of a kind its keys can hold.
  bool CheckKeyFields() {
    // Numbers 0 to secondaryCount_ inclusive are checked, so 3 secondary indexes give 0, 1, 2 and
    // 3, and Sys Text follows. Sys Deleted is left out because its keys come from the record's
    // status part and not from table fields.
    bool sound = true;
    std::vector<int> listed;
    for (int i = 0; i <= secondaryCount_; ++i) listed.push_back(i);
    listed.push_back(kTextIndex);
    for (int i : listed) {
      const TIndexDesc d(Descriptor(i));
      if (d.KeyFieldCount() > table_limits::kMaxKeyFields) {
        Problem(kIndex, IndexLabel(i), Num(d.KeyFieldCount()) + " key fields");
        sound = false;
        continue;
      }
      for (int k = 0; k < d.KeyFieldCount(); ++k) {
        const TFieldDesc* f = FieldByNumber(d.KeyField(k));
        const bool text = f && (f->Type() == field_type::kString ||
                                (f->Type() == field_type::kBlob && f->SubType() == field_subtype::kMemo));
        // Sys Text takes strings and memos alone, while the other indexes take any field that is
        // not a BLOB, since a BLOB value lies outside the record from which their keys are built.
        if (!f || (i == kTextIndex ? !text : f->IsBlob())) {
          Problem(kIndex, IndexLabel(i), "key field " + Num(d.KeyField(k)) +
                                             (f ? " cannot be keyed" : " is not a field of the table"));
          sound = false;
        }
      }
    }
    return sound;
  }

  const TFieldDesc* FieldByNumber(int number) const {
    // Field numbers start at 1, and the descriptor must carry the same number as its position.
    // Null stands for a number that the table does not have, so callers test the result. The
    // pointer leads into fields_, which must not be changed while it is in use.
    if (number >= 1 && size_t(number) <= fields_.size() && fields_[size_t(number - 1)].Number() == number)
      return &fields_[size_t(number - 1)];
    return nullptr;
  }

  // Points into indexHeader_, which has already been deciphered when the table is encrypted. The
  // system indexes have their descriptors in the same array, at their own index numbers.
  const uint8_t* Descriptor(int i) const {
    return indexHeader_.data() + index_header::kDescriptors + size_t(i) * index_desc::kSize;
  }

  std::string IndexLabel(int i) const {
    if (i == kPrimaryIndex) return "primary index";
    if (i == kDeletedIndex) return "Sys Deleted";
    if (i == kTextIndex) return "Sys Text";
    return "index '" + TIndexDesc(Descriptor(i)).Name() + "'";
  }

  // --- indexes ----------------------------------------------------------------------------------

  void PrepareIndexes() {
    // Page 0 is the index header, so a file of 10 pages holds pages 1 to 9 and its next page must
    // be 10.
    const int64_t pagesInFile = indexSize_ / kIndexPageSize - 1;
    const int32_t nextPage = le::I32(indexHeader_.data() + index_header::kNextPage);
    if (indexSize_ % kIndexPageSize != 0)
      Problem(kIndex, "file", "size " + Num(indexSize_) + " is not a whole number of pages");
    if (int64_t(nextPage) - 1 != pagesInFile)
      Problem(kIndex, "header", "next page " + Num(nextPage) + ", the file holds " + Num(pagesInFile) + " pages");
    // The smaller of the two counts wins: with 9 pages in the file and a next page of 8, pages 1
    // to 7 count as existing, and a link to page 8 is reported as outside the file. A zero or
    // negative next page gives no pages at all.
    pages_ = std::max<int64_t>(0, std::min<int64_t>(int64_t(nextPage) - 1, pagesInFile));
    // One element more than there are pages, so that a page number is used directly as the
    // position. Element 0 stands for the header and is never claimed.
    pageOwner_.assign(size_t(pages_) + 1, kNoOwner);
    rep_.indexPages = pages_;

    std::vector<int> listed;
    for (int i = 0; i <= secondaryCount_; ++i) listed.push_back(i);
    listed.push_back(kDeletedIndex);
    listed.push_back(kTextIndex);
    for (int i : listed) {
      const TIndexDesc d(Descriptor(i));
      // A primary index without key fields gets no TIndexCheck, as there are no entries to
      // compare. Its free list still has to be walked, which CheckIndexes does separately.
      if (i == kPrimaryIndex && d.KeyFieldCount() == 0) {
        if (!noReuse_) Problem(kIndex, "header", "no primary index, but deleted slots are reused");
        CheckDescriptorPages(i, d);
        if (d.RootPage() != 0) Problem(kIndex, "primary index", "no key fields, but a root page");
        continue;
      }
      auto check = std::make_unique<TIndexCheck>();
      check->number = i;
      check->label = IndexLabel(i);
      check->order.Load(i, Descriptor(i), [this](int number) -> const uint8_t* {
        const TFieldDesc* f = FieldByNumber(number);
        return f ? f->data() : nullptr;
      });
      check->order.language.languageId = uint16_t(header_.LanguageId());
      check->order.language.sortId = uint16_t(header_.SortId());
      const int k = check->order.keyLength;
      // The page numbers are looked at only when the key layout passes. An index that fails either
      // test is not read at all, because its pages could not be decoded with a wrong key length.
      check->walkable = CheckDescriptor(i, d, *check) && CheckDescriptorPages(i, d);
      // The page layout of the two system indexes is fixed here, whatever their descriptors say.
      // For the others the descriptor decides, with the compression cut to its low two bits so
      // that an out-of-range value, already reported, still gives a usable setting.
      if (i == kDeletedIndex)
        check->settings = {.KeyLength = k, .Unique = true, .Compression = kCompressNone};
      else if (i == kTextIndex)
        check->settings = {.KeyLength = k, .NoRecordCounts = true, .Compression = kCompressBoth};
      else
        check->settings = {.KeyLength = k, .Descending = d.Descending(), .Unique = d.Unique(),
                           .NoRecordCounts = d.NoRecordCounts(), .Compression = uint8_t(uint8_t(d.Compression()) & 3)};
      // Remembered for CheckPageOwners: the pages of an index that is not walked stay without an
      // owner and would all look orphaned.
      if (!check->walkable) someIndexUnwalked_ = true;
      // At least 1, so that a zero or negative key length from a damaged descriptor cannot give an
      // entry set a useless width.
      check->expected = TEntrySet(std::max(k, 1));
      check->actual = TEntrySet(std::max(k, 1));
      indexes_.push_back(std::move(check));
    }
    const int32_t live = le::I32(indexHeader_.data() + index_header::kLiveRecords);
    headerLiveCount_ = live;
  }

  // The key layout of descriptor i against the fields.
  bool CheckDescriptor(int i, const TIndexDesc& d, const TIndexCheck& check) {
    const std::string label = IndexLabel(i);
    if (i == kTextIndex) {
      for (const TKeyField& f : check.order.fields)
        if (!(f.type == field_type::kString || (f.type == field_type::kBlob && f.subtype == field_subtype::kMemo))) {
          Problem(kIndex, label, "a field that is neither a string nor a memo");
          return false;
        }
      return int(check.order.fields.size()) == std::min<int>(d.KeyFieldCount(), table_limits::kMaxKeyFields);
    }
    // Its keys are made from the record's status part by BuildStatusKey, so there is no field list
    // to compare.
    if (i == kDeletedIndex) return true;
    // Reported without giving up on the index, since the key length does not depend on the
    // compression.
    if (uint8_t(d.Compression()) > kCompressBoth) Problem(kIndex, label, "compression " + Num(uint8_t(d.Compression())));
    if (int(check.order.fields.size()) != d.KeyFieldCount() || d.KeyFieldCount() > table_limits::kMaxKeyFields) {
      Problem(kIndex, label, "key fields that the table does not have");
      return false;
    }
    // Each key field takes its key size plus one byte, and a non-unique index adds the record
    // suffix. Two fields with key sizes 4 and 20 thus give 5 + 21 = 26 bytes in a unique index,
    // and 26 plus kRecordSuffixSize in a non-unique one.
    int bytes = 0;
    for (const TKeyField& f : check.order.fields) {
      if (f.type == field_type::kBlob) {
        Problem(kIndex, label, "a BLOB key field");
        return false;
      }
      bytes += f.KeySize() + 1;
    }
    if (!d.Unique()) bytes += kRecordSuffixSize;
    if (d.KeyLength() != bytes || bytes > kMaxKeyLength || bytes <= 0) {
      Problem(kIndex, label, "key length " + Num(d.KeyLength()) + ", its fields give " + Num(bytes));
      return false;
    }
    return true;
  }

  bool CheckDescriptorPages(int i, const TIndexDesc& d) {
    bool ok = true;
    const auto check = [&](int32_t p, const char* what) {
      // Zero means that there is no such page and is accepted. An empty index has no root, and an
      // index without released pages has no free list.
      if (p != 0 && (p < 1 || p > pages_)) {
        Problem(kIndex, IndexLabel(i), std::string(what) + " " + Num(p) + " outside the file");
        ok = false;
      }
    };
    check(d.RootPage(), "root page");
    check(d.FreeListHead(), "free-list head");
    if (i == kTextIndex) check(d.ParameterPage(), "parameter page");
    return ok;
  }

  bool ReadPage(int32_t p, std::array<uint8_t, kIndexPageSize>& image) {
    // The byte position that is read is also passed to Decipher, and the two must stay the same. A
    // page that the file does not hold in full gives false without a report, which is left to the
    // caller.
    if (!ReadAt(src_.index, int64_t(p) * kIndexPageSize, image.data(), kIndexPageSize)) return false;
    if (Encrypted()) {
      src_.table->Decipher(p == 0 ? TCipherArea::kIndexHeader : TCipherArea::kIndexPage, image.data(), kIndexPageSize,
                           uint64_t(p) * kIndexPageSize);
    }
    return true;
  }

  // Claims page p for `owner`; false (reported) when it is outside the file or taken.
  bool Claim(int32_t p, int16_t owner, const std::string& label, const char* role) {
    if (p < 1 || p > pages_) {
      Problem(kIndex, "page " + Num(p), label + ": " + role + " outside the file");
      return false;
    }
    if (pageOwner_[size_t(p)] != kNoOwner) {
      Problem(kIndex, "page " + Num(p), label + ": " + role + " already " + OwnerText(pageOwner_[size_t(p)]));
      return false;
    }
    // The mark is set before the page is read or its links are followed. A link that leads back to
    // a page already visited is then refused, and this is what ends the walks over looping trees,
    // free lists and parameter chains.
    pageOwner_[size_t(p)] = owner;
    return true;
  }

  std::string OwnerText(int16_t owner) const {
    // The tests run from the highest range down, as each one checks a lower bound alone. The owner
    // must not be kNoOwner, which would come out as a tree of index number -1.
    if (owner >= kChainOwner) return "in the parameter chain of Sys Text";
    if (owner >= kFreeOwner) return "on the free list of " + IndexLabel(owner - kFreeOwner);
    return "in the tree of " + IndexLabel(owner - kTreeOwner);
  }

  // The links as the page stores them, kept until the whole level has been visited and its true
  // neighbours are known.
  struct TLevelPage {
    int32_t page, prev, next;
  };

  // Walks one index tree depth first, children from left to right. That order leaves the leaf
  // entries in `actual` in tree order and the pages of each level in levels_ in the order their
  // sibling links should follow.
  class TTreeWalk {
   public:
    TTreeWalk(TVerifier& v, TIndexCheck& c) : v_(v), c_(c), k_(c.settings.KeyLength) {}

    void Run(int32_t root) {
      std::vector<uint8_t> first;
      Walk(root, 1, true, first);
      // The root is at depth 1, so levels_[0] stays empty. If a level holds pages 4, 9 and 6, page
      // 9 must link to 4 and 6, page 4 back to 0 and page 6 on to 0. A page that could not be
      // decoded is absent from its level, so its neighbours' links are reported as well.
      for (size_t depth = 1; depth < levels_.size(); ++depth) {
        const auto& level = levels_[depth];
        for (size_t n = 0; n < level.size(); ++n) {
          const int32_t prev = n == 0 ? 0 : level[n - 1].page;
          const int32_t next = n + 1 == level.size() ? 0 : level[n + 1].page;
          if (level[n].prev != prev || level[n].next != next)
            v_.Problem(kIndex, Place(level[n].page),
                       "links " + Num(level[n].prev) + "/" + Num(level[n].next) + ", the level gives " +
                           Num(prev) + "/" + Num(next));
        }
      }
    }

   private:
    std::string Place(int32_t p) const { return "page " + Num(p) + " (" + c_.label + ")"; }

    // The subtree's leaf entry count; `first` receives its first key.
    int64_t Walk(int32_t p, int depth, bool root, std::vector<uint8_t>& first) {
      // Limits the recursion, so a damaged tree cannot exhaust the stack.
      if (depth > kMaxIndexDepth) {
        v_.Problem(kIndex, Place(p), "deeper than " + Num(kMaxIndexDepth) + " levels");
        return 0;
      }
      if (!v_.Claim(p, int16_t(kTreeOwner + c_.number), c_.label, root ? "root page" : "tree page")) return 0;
      std::array<uint8_t, kIndexPageSize> image;
      if (!v_.ReadPage(p, image)) {
        v_.Problem(kIndex, Place(p), "cannot be read");
        return 0;
      }
      const uint8_t type = image[kPageTypeOffset];
      const int count = le::U16(image.data() + kPageCountOffset);
      // The tests on the type rely on the order of the constants: tree pages run up to
      // kPageRootLeaf, and those from kPageLeaf on are leaves.
      if (type > kPageRootLeaf) {
        v_.Problem(kIndex, Place(p), "page type " + Num(type) + " in a tree");
        return 0;
      }
      const bool leaf = type >= kPageLeaf;
      // A wrong root mark is reported and the walk goes on, because the entries can still be read
      // and their comparison with the records is worth more than an early stop.
      if (root != (type == kPageRootInterior || type == kPageRootLeaf))
        v_.Problem(kIndex, Place(p), root ? "root of type " + Num(type) : "type " + Num(type) + " below the root");
      // Pages in a tree must hold an entry, and the code below reads entry 1 without asking. An
      // empty index is expressed by a root page of 0, not by an empty root.
      if (count == 0) {
        v_.Problem(kIndex, Place(p), "no entries");
        return 0;
      }
      TPage page;
      page.Configure(nullptr, c_.number, c_.settings);
      const bool compressed = leaf && c_.settings.Compression != kCompressNone;
      // A compressed entry is counted as at least 5 bytes, so 1000 entries would need 5000. A
      // count that cannot fit the payload is refused before Decode is asked to unpack that many
      // entries.
      if (compressed && int64_t(count) * 5 > kPagePayloadSize) {
        v_.Problem(kIndex, Place(p), Num(count) + " entries cannot fit");
        return 0;
      }
      try {
        page.Decode(image.data(), false);
      } catch (const EDorvEngineError&) {
        v_.Problem(kIndex, Place(p), "its " + Num(count) + " entries do not decode");
        return 0;
      }
      if (levels_.size() <= size_t(depth)) levels_.resize(size_t(depth) + 1);
      levels_[size_t(depth)].push_back({p, page.prevPage, page.nextPage});
      // The root may be nearly empty, and compressed leaves are not measured by a number of
      // entries. The half is rounded down: with a capacity of 101, 50 entries pass and 49 are
      // reported.
      if (!root && !page.IsCompressedLeaf() && page.entryCount < page.Capacity() / 2)
        v_.Problem(kIndex, Place(p), Num(page.entryCount) + " entries, below half of " + Num(page.Capacity()));
      if (page.IsOverfull()) v_.Problem(kIndex, Place(p), "overfull");
      // Entries are numbered from 1. The key is copied out because `page` ends with this call,
      // while the parent still has to compare the key with its own entry.
      first.assign(page.EntryKey(1), page.EntryKey(1) + k_);
      if (leaf) {
        // The first leaf reached sets the depth for the whole tree, and the leaves after it are
        // measured against that one.
        if (leafDepth_ < 0) leafDepth_ = depth;
        if (leafDepth_ != depth)
          v_.Problem(kIndex, Place(p), "leaf at depth " + Num(depth) + ", other leaves at " + Num(leafDepth_));
        for (int n = 1; n <= page.entryCount; ++n) {
          // Both lists grow together, so that entry n of `actual` was found on page
          // actualPages[n]. CheckOrder depends on this to name the page.
          c_.actual.Add(page.EntryKey(n), page.EntryValue(n));
          c_.actualPages.push_back(p);
        }
        return page.entryCount;
      }
      int64_t total = 0;
      for (int n = 1; n <= page.entryCount; ++n) {
        std::vector<uint8_t> childFirst;
        const int64_t below = Walk(page.EntryValue(n), depth + 1, false, childFirst);
        // An empty first key means that the child could not be read. That has been dealt with in
        // the child's own call, so the parent's key is not blamed too.
        if (!childFirst.empty() && std::memcmp(page.EntryKey(n), childFirst.data(), size_t(k_)) != 0)
          v_.Problem(kIndex, Place(p), "entry " + Num(n) + " does not hold its child's first key");
        if (page.HasRecordCounts() && page.EntryCount(n) != below)
          v_.Problem(kIndex, Place(p), "entry " + Num(n) + " counts " + Num(page.EntryCount(n)) +
                                            " records, its child holds " + Num(below));
        // The number of entries found is passed up, not the stored one. If an entry says 120 and
        // its child holds 118, that entry is reported, and the level above is compared with a sum
        // that contains 118.
        total += below;
      }
      return total;
    }

    TVerifier& v_;
    TIndexCheck& c_;
    const int k_;
    std::vector<std::vector<TLevelPage>> levels_;
    int leafDepth_ = -1;
  };

  // Follows the next links from the head and stops at the first page that cannot be claimed or
  // read, since its link cannot be followed. It runs after the tree of the same index, so a page
  // that is in both is reported here as a free page already in the tree.
  void WalkFreeList(int i, int32_t head) {
    std::array<uint8_t, kIndexPageSize> image;
    const std::string label = IndexLabel(i);
    for (int32_t p = head; p != 0;) {
      if (!Claim(p, int16_t(kFreeOwner + i), label, "free page")) return;
      if (!ReadPage(p, image)) {
        Problem(kIndex, "page " + Num(p), "cannot be read");
        return;
      }
      // The link is still usable when the page holds entries, so this is reported and the walk
      // continues.
      if (le::U16(image.data() + kPageCountOffset) != 0)
        Problem(kIndex, "page " + Num(p), "on the free list of " + label + " but holds entries");
      p = le::I32(image.data() + kPageNextOffset);
    }
  }

  // The defaults are set first and remain in force when there is no parameter page or the chain
  // cannot be decoded. The chain's pages are claimed on the way, so they do not appear as orphans
  // later.
  void ReadTextSettingsChain() {
    textSettings_ = TextIndexSettings(uint16_t(header_.LanguageId()), uint16_t(header_.SortId()));
    const int32_t first = TIndexDesc(Descriptor(kTextIndex)).ParameterPage();
    if (first == 0) return;  // the defaults
    std::array<uint8_t, kIndexPageSize> image;
    std::array<uint8_t, kParameterPageDataSize> area{};
    int32_t next = first;
    bool broken = false;
    // Hands the decoder one page at a time. Each call overwrites `area`, so a returned pointer is
    // good only until the next call. Null stands both for the normal end and for a failure, and
    // `broken` tells the two apart afterwards.
    auto nextPage = [&]() -> const uint8_t* {
      if (next == 0 || broken) return nullptr;
      if (!Claim(next, kChainOwner, "Sys Text", "parameter page") || !ReadPage(next, image)) {
        broken = true;
        return nullptr;
      }
      if (image[kPageTypeOffset] != kPageRaw) {
        Problem(kIndex, "page " + Num(next), "in the parameter chain of Sys Text but of type " +
                                                 Num(image[kPageTypeOffset]));
        broken = true;
        return nullptr;
      }
      std::memcpy(area.data(), image.data() + kPageHeaderSize, size_t(kPagePayloadSize));
      // Set again after each copy, so that a text running to the end of the page still meets a
      // zero byte inside the buffer.
      area[kParameterPageDataSize - 1] = 0;
      next = le::I32(image.data() + kPageNextOffset);
      return area.data();
    };
    // Decoded into a separate object, which is emptied first so that stored stop words and
    // character sets replace the defaults and do not add to them. A failure halfway leaves
    // textSettings_ untouched.
    TextIndexSettings read(uint16_t(header_.LanguageId()), uint16_t(header_.SortId()));
    read.StopWords.Clear();
    read.SpaceChars = TCharSet{};
    read.IncludeChars = TCharSet{};
    const bool ok = DecodeTextIndexSettings(nextPage, read);
    // Pages the decoder did not need still belong to the chain.
    while (!broken && next != 0) nextPage();
    if (!ok || broken) {
      if (!broken) Problem(kIndex, "page " + Num(first), "the full-text settings do not decode");
      // Without the settings the words of a record cannot be worked out. CheckRecords then expects
      // no text entries, and Unknown excuses those found for slots within the file.
      textSettingsKnown_ = false;
      return;
    }
    textSettings_ = std::move(read);
  }

  // Null when the index has no check, which is the case for a primary index without key fields.
  TIndexCheck* CheckOf(int i) {
    for (auto& c : indexes_)
      if (c->number == i) return c.get();
    return nullptr;
  }

  // CheckRecords must have run, as it supplies the expected entries and the number of live
  // records. For each index the tree is read first, then its free list, and the entries are
  // compared last.
  void CheckIndexes() {
    int64_t done = 0;
    for (auto& c : indexes_) {
      Progress("indexes", done++, int64_t(indexes_.size()));
      const TIndexDesc d(Descriptor(c->number));
      if (!c->walkable) continue;
      ++rep_.indexesChecked;
      // With no root page `actual` stays empty, and CompareEntries then reports each expected
      // entry as missing.
      if (d.RootPage() != 0) TTreeWalk(*this, *c).Run(d.RootPage());
      WalkFreeList(c->number, d.FreeListHead());
      CheckOrder(*c);
      CompareEntries(*c);
    }
    Progress("indexes", done, int64_t(indexes_.size()));
    const TIndexDesc primary(Descriptor(kPrimaryIndex));
    // This index has no TIndexCheck and was passed over by the loop, but it may still own free
    // pages. Without this walk they would be reported as owned by nobody.
    if (primary.KeyFieldCount() == 0) WalkFreeList(kPrimaryIndex, primary.FreeListHead());
    if (headerLiveCount_ != rep_.liveRecords)
      Problem(kIndex, "header", "live record count " + Num(headerLiveCount_) + ", the data file holds " +
                                    Num(rep_.liveRecords));
  }

  // Compares neighbouring entries in tree order with the index's own key comparison, which knows
  // about language and direction. CompareEntries cannot find such faults, as it sorts both sides
  // by bytes first.
  void CheckOrder(TIndexCheck& c) {
    const TEntrySet& a = c.actual;
    const int k = c.settings.KeyLength;
    for (size_t n = 1; n < a.Count(); ++n) {
      const int cmp = c.order.CompareKeys(a.At(n - 1), a.At(n), k);
      // Deleted slots may repeat an identity (a kept auto-increment value deleted twice).
      const bool equalAllowed = c.number == kDeletedIndex && a.At(n)[0] == record_image::kDeleted;
      if (cmp > 0 || (cmp == 0 && !equalAllowed)) {
        // The later of the two entries gives the place. When the pair spans two leaves, that is
        // the page on the right.
        Problem(kIndex, "page " + Num(c.actualPages[n]) + " (" + c.label + ")",
                cmp > 0 ? "keys out of order" : "the same key twice");
      }
    }
  }

  std::string EntryText(const TIndexCheck& c, const TEntrySet& s, size_t n) const {
    const int32_t slot = s.Slot(n);
    if (c.number == kTextIndex) {
      const uint8_t* key = s.At(n);
      const int field = le::U16BE(key + text_key::kField);
      const char* word = reinterpret_cast<const char*>(key + text_key::kWord);
      // The word may fill its whole area without a closing zero, so the search for its end is
      // bounded.
      const std::string text(word, strnlen(word, kMaxWordLength));
      const TFieldDesc* f = FieldByNumber(field);
      return "slot " + Num(slot) + " word '" + text + "' of field " + (f ? "'" + f->Name() + "'" : Num(field));
    }
    return "slot " + Num(slot);
  }

  // Merges the two sets in byte order, which is enough because only equality matters here. With
  // A1, B2, C3 expected and A1, B2, B2, D4 found, B2 is held twice, C3 is missing and D4 does not
  // belong. A record whose key differs in the index shows up twice: its right key is missing and
  // its held key does not match.
  void CompareEntries(TIndexCheck& c) {
    const std::vector<uint32_t> e = c.expected.Sorted();
    const std::vector<uint32_t> a = c.actual.Sorted();
    size_t i = 0, j = 0;
    while (i < e.size() || j < a.size()) {
      int cmp;
      if (i == e.size()) cmp = 1;
      else if (j == a.size()) cmp = -1;
      else cmp = c.expected.Compare(c.actual, e[i], a[j]);
      if (cmp == 0) {
        ++i;
        ++j;
        // Repeats of a matched entry are used up here. Otherwise they would meet the next expected
        // entry and be reported as keys that do not match the record.
        while (j < a.size() && c.actual.Compare(c.actual, a[j - 1], a[j]) == 0) {
          Problem(kIndex, c.label, EntryText(c, c.actual, a[j]) + ": entry held twice");
          ++j;
        }
        continue;
      }
      if (cmp < 0) {
        Problem(kIndex, c.label, EntryText(c, c.expected, e[i]) + ": missing from the index");
        ++i;
        continue;
      }
      const int32_t slot = c.actual.Slot(a[j]);
      if (!Unknown(slot, c)) {
        // The range test must stand before the use of status_, since a slot number from a damaged
        // page can be anything. Sys Deleted holds deleted slots too, so there any slot within the
        // file counts as having a record to match.
        const bool live = slot >= 1 && slot <= rep_.slots && status_[size_t(slot)] == record_image::kLive;
        const bool counted = c.number == kDeletedIndex && slot >= 1 && slot <= rep_.slots;
        Problem(kIndex, c.label, EntryText(c, c.actual, a[j]) +
                                     (live || counted ? ": the key does not match the record"
                                                      : ": not a live record"));
      }
      ++j;
    }
  }

  // Entries whose expected keys could not be known (a slot of unknown status, a memo that
  // could not be read) are not held against the index.
  bool Unknown(int32_t slot, const TIndexCheck& c) const {
    // A slot outside the file is certain to be wrong and is never excused.
    if (slot < 1 || slot > rep_.slots) return false;
    if (status_[size_t(slot)] > record_image::kDeleted) return true;
    if (c.number == kTextIndex) {
      if (!textSettingsKnown_) return true;
      // The binary search needs unreadText_ sorted, which CheckRecords does as its last step.
      return std::binary_search(unreadText_.begin(), unreadText_.end(), slot);
    }
    return false;
  }

  void CheckPageOwners() {
    if (someIndexUnwalked_) return;
    int64_t runStart = 0;
    // Runs one step past the last page so that a run reaching the end is closed as well. With 9
    // pages of which 8 and 9 have no owner, the report "pages 8-9" is made at p = 10; the bound is
    // tested first, so pageOwner_ is not read there.
    for (int64_t p = 1; p <= pages_ + 1; ++p) {
      const bool orphan = p <= pages_ && pageOwner_[size_t(p)] == kNoOwner;
      if (orphan && runStart == 0) runStart = p;
      if (!orphan && runStart != 0) {
        Problem(kIndex, runStart == p - 1 ? "page " + Num(runStart) : "pages " + Num(runStart) + "-" + Num(p - 1),
                "owned by nobody");
        runStart = 0;
      }
    }
  }

  // --- BLOB file --------------------------------------------------------------------------------

  void PrepareBlobs() {
    // blobsReadable_ becomes true only at the end. After an early return CheckRecords walks no
    // chains and marks the memos it needs as unread, and CheckBlobFreeList does nothing.
    if (blobFieldCount_ == 0) return;
    if (!src_.blob) {
      Problem(kBlob, "file", "missing, while the table has BLOB fields");
      return;
    }
    blockSize_ = header_.BlobBlockSize();
    // Tested before the size is used as a divisor and as the length of block buffers.
    if (blockSize_ < blobfmt::kMinBlockSize || blockSize_ > blobfmt::kMaxBlockSize) {
      Problem(kData, "header", "BLOB block size " + Num(blockSize_));
      return;
    }
    const int64_t size = src_.blob->GetFileSize();
    uint8_t h[blobfmt::kHeaderSize];
    if (size < int64_t(blobfmt::kHeaderSize) || !ReadAt(src_.blob, 0, h, blobfmt::kHeaderSize)) {
      Problem(kBlob, "header", "the file is shorter than its header");
      return;
    }
    if (Encrypted()) src_.table->Decipher(TCipherArea::kBlobBlockData, h, size_t(blobfmt::kHeaderSize), 0);
    if (h[blobfmt::kVersion] != blobfmt::kFormatVersion) {
      Problem(kBlob, "header", "format version " + Num(h[blobfmt::kVersion]) + ", not 5");
      return;
    }
    const int64_t body = size - int64_t(blobfmt::kHeaderSize);
    if (body % blockSize_ != 0) Problem(kBlob, "file", "size " + Num(size) + " is not a whole number of blocks");
    const int64_t inFile = body / blockSize_;
    const int32_t nextBlock = le::I32(h + blobfmt::kNextBlock);
    // Blocks are numbered from 1, so a file with 5 whole blocks after its header must have 6 as
    // its next block.
    if (int64_t(nextBlock) - 1 != inFile)
      Problem(kBlob, "header", "next block " + Num(nextBlock) + ", the file holds " + Num(inFile) + " blocks");
    // As with index pages, the smaller count applies, and a link beyond it is reported as outside
    // the file.
    blocks_ = std::max<int64_t>(0, std::min<int64_t>(int64_t(nextBlock) - 1, inFile));
    blockOwner_.assign(size_t(blocks_) + 1, 0);
    blobFreeHead_ = le::I32(h + blobfmt::kFreeHead);
    blobsReadable_ = true;
    rep_.blobBlocks = blocks_;
  }

  bool ReadBlock(int32_t b, std::vector<uint8_t>& block) {
    block.resize(blockSize_);
    const int64_t at = blobfmt::BlockOffset(b, blockSize_);
    if (!ReadAt(src_.blob, at, block.data(), blockSize_)) return false;
    if (Encrypted()) {
      // The block header and the data behind it are deciphered as two separate pieces, each with
      // its own file position.
      src_.table->Decipher(TCipherArea::kBlobBlockData, block.data(), size_t(blockfmt::kHeaderSize), uint64_t(at));
      src_.table->Decipher(TCipherArea::kBlobBlockData, block.data() + blockfmt::kHeaderSize,
                           size_t(blockSize_ - blockfmt::kHeaderSize), uint64_t(at + int64_t(blockfmt::kHeaderSize)));
    }
    return true;
  }

  // Walks the chain of one BLOB value; false (reported) when it is broken. `text` receives the
  // value when asked for.
  bool WalkChain(int32_t slot, const TFieldDesc& f, int32_t first, int32_t number, std::string* text) {
    const std::string place = "slot " + Num(slot) + " field '" + f.Name() + "'";
    const auto broken = [&](int32_t b, const std::string& why) {
      Problem(kBlob, "block " + Num(b), "chain of " + place + ": " + why);
      return false;
    };
    const int64_t perBlock = int64_t(blockSize_) - int64_t(blockfmt::kHeaderSize);
    std::vector<uint8_t> block;
    int64_t total = 0, copied = 0;
    int32_t prev = 0;
    for (int32_t b = first;;) {
      if (b < 1 || b > blocks_) return broken(b, "block outside the file");
      // The owner is set before the rest of the block is checked, so a chain that loops stops at
      // its second visit. Blocks claimed before a break keep their owner, while those behind it
      // are not reached and may be reported later as owned by nobody.
      int32_t& owner = blockOwner_[size_t(b)];
      if (owner != 0) return broken(b, "already in the chain of slot " + Num(owner));
      owner = slot;
      if (!ReadBlock(b, block)) return broken(b, "cannot be read");
      const uint8_t* h = block.data();
      if (le::I32(h + blockfmt::kValueNumber) != number)
        return broken(b, "value number " + Num(le::I32(h + blockfmt::kValueNumber)) + ", the record holds " +
                             Num(number));
      if (le::I32(h + blockfmt::kPrevBlock) != prev)
        return broken(b, "previous link " + Num(le::I32(h + blockfmt::kPrevBlock)) + ", not " + Num(prev));
      const int32_t length = le::I32(h + blockfmt::kTotalLength);
      // Block numbers start at 1, so a previous block of 0 marks the first block of the chain,
      // which alone carries the length of the value.
      if (prev == 0) {
        total = length;
        // The length comes from the file, so it is limited to what all blocks together can hold
        // before it steers the walk.
        if (total <= 0 || total > blocks_ * perBlock) return broken(b, "value length " + Num(total));
      } else if (length != 0) {
        return broken(b, "a value length in a later block");
      }
      const int64_t used = le::U16(h + blockfmt::kUsedBytes);
      // Blocks before the last one must be full. With 100 data bytes in a block, a value of 250
      // bytes needs blocks that use 100, 100 and 50.
      const int64_t want = std::min(perBlock, total - copied);
      if (used != want) return broken(b, Num(used) + " bytes used, the value needs " + Num(want));
      // When a later block fails, `text` is left holding the first part of the value, so the
      // caller may use it only after a true result.
      if (text) text->append(reinterpret_cast<const char*>(h + blockfmt::kHeaderSize), size_t(used));
      copied += used;
      const int32_t next = le::I32(h + blockfmt::kNextBlock);
      if (copied == total) {
        if (next != 0) return broken(b, "the value ends, but the chain goes on to " + Num(next));
        return true;
      }
      if (next == 0) return broken(b, "the chain ends after " + Num(copied) + " of " + Num(total) + " bytes");
      prev = b;
      b = next;
    }
  }

  // Must run after CheckRecords, which has written the owning slot into each block reached by a
  // chain. The list marks its own blocks with -1, so meeting a positive owner means a block is in
  // use and free at once, and meeting -1 means a loop.
  void CheckBlobFreeList() {
    if (!blobsReadable_) return;
    std::vector<uint8_t> block;
    for (int32_t b = blobFreeHead_; b != 0;) {
      if (b < 1 || b > blocks_) {
        // Leaves the list but not the method, so the search for orphans still runs. Blocks that
        // lay behind the break may then be reported there as owned by nobody.
        Problem(kBlob, "block " + Num(b), "on the free list but outside the file");
        break;
      }
      int32_t& owner = blockOwner_[size_t(b)];
      if (owner != 0) {
        Problem(kBlob, "block " + Num(b),
                owner < 0 ? "the free list comes back to it" : "on the free list and in the chain of slot " + Num(owner));
        break;
      }
      owner = -1;
      if (!ReadBlock(b, block)) {
        Problem(kBlob, "block " + Num(b), "cannot be read");
        break;
      }
      b = le::I32(block.data() + blockfmt::kNextBlock);
    }
    int64_t runStart = 0;
    for (int64_t b = 1; b <= blocks_ + 1; ++b) {
      const bool orphan = b <= blocks_ && blockOwner_[size_t(b)] == 0;
      if (orphan && runStart == 0) runStart = b;
      if (!orphan && runStart != 0) {
        Problem(kBlob, runStart == b - 1 ? "block " + Num(runStart) : "blocks " + Num(runStart) + "-" + Num(b - 1),
                "owned by nobody");
        runStart = 0;
      }
    }
  }

  // --- records ----------------------------------------------------------------------------------

  void CheckRecords() {
    // One pass over all slots gathers what later checks need: the status and link of each slot,
    // the counts, the entries expected in the indexes, and the owners of BLOB blocks.
    const int R = header_.RecordSize();
    const int64_t bytes = dataSize_ - area_;
    if (bytes % R != 0) Problem(kData, "file", Num(bytes % R) + " bytes after the last whole slot");
    rep_.slots = bytes / R;
    if (int64_t(header_.NextRecord()) != rep_.slots + 1)
      Problem(kData, "header", "next record number " + Num(header_.NextRecord()) + ", the file holds " +
                                   Num(rep_.slots) + " slots");
    // Sized for direct use of slot numbers, which start at 1.
    status_.assign(size_t(rep_.slots) + 1, 0);
    link_.assign(size_t(rep_.slots) + 1, 0);

    TIndexCheck* deleted = CheckOf(kDeletedIndex);
    TIndexCheck* text = CheckOf(kTextIndex);
    std::vector<TIndexCheck*> keyed;
    for (auto& c : indexes_)
      if (c->number != kDeletedIndex && c->number != kTextIndex && c->walkable) keyed.push_back(c.get());
    std::vector<std::pair<int32_t, int32_t>> identities;  // (identity, slot) of live records
    int32_t maxBlobNumber = 0;
    bool anyBlob = false;

    // With records of 300 bytes, 3495 slots are read at a time. A record larger than the chunk is
    // still read whole, one at a time.
    const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / R);
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> key(kMaxKeyLength + 4);
    for (int64_t start = 1; start <= rep_.slots; start += perChunk) {
      Progress("records", start - 1, rep_.slots);
      const int64_t n = std::min(perChunk, rep_.slots - start + 1);
      chunk.resize(size_t(n * R));
      if (!ReadAt(src_.data, area_ + (start - 1) * R, chunk.data(), n * R)) {
        Problem(kData, "slot " + Num(start), "cannot be read");
        // Nothing is known about the slots from here on, so the count is cut back and later checks
        // treat them as lying outside the file.
        rep_.slots = start - 1;
        break;
      }
      for (int64_t s = 0; s < n; ++s) {
        const int32_t slot = int32_t(start + s);
        uint8_t* image = chunk.data() + size_t(s * R);
        if (Encrypted()) src_.table->DataFile().DecipherRecord(image, size_t(R), slot);
        const uint8_t status = image[record_image::kStatus];
        status_[size_t(slot)] = status;
        // The link has two meanings: a live record holds its own slot number, which is checked
        // below, and a deleted one holds the next slot of the free list, which CheckDataFreeList
        // follows.
        link_[size_t(slot)] = le::I32(image + record_image::kLink);
        const int32_t identity = le::I32(image + record_image::kIdentity);
        // Of a deleted slot only the status key matters. Its field values and BLOB references are
        // not looked at, and it is expected in Sys Deleted alone.
        if (status == record_image::kDeleted) {
          ++rep_.deletedRecords;
          if (deleted && deleted->walkable) {
            TKeyOrder::BuildStatusKey(image, key.data());
            deleted->expected.Add(key.data(), slot);
          }
          continue;
        }
        // No entries are expected for a slot of unknown status, and Unknown excuses those that the
        // indexes hold for it.
        if (status != record_image::kLive) {
          Problem(kData, "slot " + Num(slot), "status byte " + Num(status));
          continue;
        }
        ++rep_.liveRecords;
        if (link_[size_t(slot)] != slot)
          Problem(kData, "slot " + Num(slot), "holds slot number " + Num(link_[size_t(slot)]));
        identities.push_back({identity, slot});
        CheckFieldValues(slot, image);
        // BLOB chains, and the memo texts that Sys Text indexes.
        std::map<int, std::string> memoTexts;
        for (const TFieldDesc& f : fields_) {
          if (!f.IsBlob()) continue;
          const uint8_t* v = image + f.Offset() + 1;
          const int32_t first = le::I32(v + kBlobFirstBlock);
          const int32_t number = le::I32(v + kBlobValueNumber);
          const bool present = image[f.Offset()] != 0;
          // The presence byte and the first block must agree: a present value has a block above 0,
          // and a NULL one does not. When they differ it is unclear whether a value exists, so the
          // chain is not followed.
          if (present != (first > 0)) {
            Problem(kData, "slot " + Num(slot), "field '" + f.Name() + "': presence " + Num(image[f.Offset()]) +
                                                    " with first block " + Num(first));
            // Without this mark the words that Sys Text holds for the memo would be reported as
            // not matching the record.
            if (text && IsTextField(f.Number())) MarkUnreadText(slot);
            continue;
          }
          if (first <= 0 || !blobsReadable_) {
            if (first > 0 && text && IsTextField(f.Number())) MarkUnreadText(slot);
            continue;
          }
          anyBlob = true;
          // Taken from the record before the chain is walked, so a broken chain still counts
          // towards the highest value number in use.
          maxBlobNumber = std::max(maxBlobNumber, number);
          const bool wanted = text && IsTextField(f.Number());
          std::string content;
          if (WalkChain(slot, f, first, number, wanted ? &content : nullptr)) {
            if (wanted) memoTexts[f.Number()] = std::move(content);
          } else if (wanted) {
            MarkUnreadText(slot);
          }
        }
        for (TIndexCheck* c : keyed) {
          c->order.BuildKey(image, key.data());
          c->expected.Add(key.data(), slot);
        }
        // Live records are expected here too, so Sys Deleted has one entry for each slot whose
        // status is known.
        if (deleted && deleted->walkable) {
          TKeyOrder::BuildStatusKey(image, key.data());
          deleted->expected.Add(key.data(), slot);
        }
        // Comes after the loop over the BLOB fields because it needs the memo texts collected
        // there.
        if (text && text->walkable && textSettingsKnown_) AddWords(*text, slot, image, identity, memoTexts);
      }
    }
    Progress("records", rep_.slots, rep_.slots);

    // Sorting brings equal identities side by side with the lower slot first. If slots 3 and 9
    // both hold identity 7, the problem is placed at slot 9 and names slot 3.
    std::sort(identities.begin(), identities.end());
    int32_t maxIdentity = 0;
    for (size_t n = 0; n < identities.size(); ++n) {
      maxIdentity = std::max(maxIdentity, identities[n].first);
      if (n > 0 && identities[n].first == identities[n - 1].first)
        Problem(kData, "slot " + Num(identities[n].second),
                "record identity " + Num(identities[n].first) + " also held by slot " + Num(identities[n - 1].second));
    }
    // A counter above the highest identity is fine, since records with higher values may have been
    // deleted. One below it could hand out an identity that is already in use.
    if (maxIdentity > header_.LastAutoInc())
      Problem(kData, "header", "last auto-increment value " + Num(header_.LastAutoInc()) +
                                   ", below the record identity " + Num(maxIdentity));
    if (anyBlob && maxBlobNumber > header_.LastBlobNumber())
      Problem(kData, "header", "last BLOB value number " + Num(header_.LastBlobNumber()) +
                                   ", below the value number " + Num(maxBlobNumber));
    std::sort(unreadText_.begin(), unreadText_.end());
  }

  void MarkUnreadText(int32_t slot) { unreadText_.push_back(slot); }

  bool IsTextField(int number) const {
    const TIndexDesc d(Descriptor(kTextIndex));
    for (int k = 0; k < d.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      if (d.KeyField(k) == number) return true;
    return false;
  }

  // Tests the values whose bytes can be wrong by themselves. A NULL field is passed over, so
  // whatever bytes it still holds do not matter.
  void CheckFieldValues(int32_t slot, const uint8_t* image) {
    for (const TFieldDesc& f : fields_) {
      if (!f.TakesRecordSpace()) continue;
      const uint8_t presence = image[f.Offset()];
      if (presence > 1) {
        Problem(kData, "slot " + Num(slot), "field '" + f.Name() + "': presence byte " + Num(presence));
        continue;
      }
      if (presence == 0) continue;
      const uint8_t* v = image + f.Offset() + 1;
      // The zero has to lie within the field's storage; a search that went further would find one
      // in a neighbouring field.
      if (f.Type() == field_type::kString && std::memchr(v, 0, f.StorageSize()) == nullptr)
        Problem(kData, "slot " + Num(slot), "field '" + f.Name() + "': text without its end");
      if (f.Type() == field_type::kBoolean && le::U16(v) > 1)
        Problem(kData, "slot " + Num(slot), "field '" + f.Name() + "': boolean " + Num(le::U16(v)));
    }
  }

  // The Sys Text keys of a live record, split as the engine splits them.
  void AddWords(TIndexCheck& c, int32_t slot, const uint8_t* image, int32_t identity,
                const std::map<int, std::string>& memoTexts) {
    const TIndexDesc d(Descriptor(kTextIndex));
    TLanguageStringList words = MakeWordList(uint16_t(header_.LanguageId()), uint16_t(header_.SortId()));
    uint8_t key[kTextKeyLength];
    for (int k = 0; k < d.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k) {
      const int number = d.KeyField(k);
      const TFieldDesc* f = FieldByNumber(number);
      if (!f) continue;
      std::string value;
      if (f->IsBlob()) {
        const auto it = memoTexts.find(number);
        // The memo is NULL or could not be read. In the second case the slot has been marked, so
        // its entries in the index are excused.
        if (it == memoTexts.end()) continue;
        value = it->second;
      } else if (image[f->Offset()] != 0) {
        const char* v = reinterpret_cast<const char*>(image + f->Offset() + 1);
        // Bounded by the storage size, because a text without its closing zero is reported by
        // CheckFieldValues but still arrives here.
        value.assign(v, strnlen(v, f->StorageSize()));
      }
      if (value.empty()) continue;
      SplitWords(value.data(), value.size(), words, false, true, textSettings_.IncludeChars, textSettings_.SpaceChars);
      for (int w = 0; w < words.Count(); ++w) {
        const std::string& word = words[w];
        if (textSettings_.IsStopWord(word)) continue;
        // The field number is part of the key, so a word that occurs in two fields of a record
        // gives two different entries for the same slot.
        c.order.BuildTextKey(number, word.data(), int(word.size()), identity, key);
        c.expected.Add(key, slot);
      }
    }
  }

  // Follows the links gathered by CheckRecords, without reading the file again. It stops at the
  // first fault because the rest of the list cannot be relied on. A deleted slot that the list
  // does not reach is not reported.
  void CheckDataFreeList() {
    std::vector<uint8_t> seen(size_t(rep_.slots) + 1, 0);
    for (int32_t s = header_.FirstFree(); s != 0;) {
      if (s < 1 || s > rep_.slots) {
        Problem(kData, "header", "the free list reaches slot " + Num(s) + ", outside the file");
        return;
      }
      // Without this test a list that loops would be followed forever.
      if (seen[size_t(s)]) {
        Problem(kData, "slot " + Num(s), "the free list comes back to it");
        return;
      }
      seen[size_t(s)] = 1;
      if (status_[size_t(s)] != record_image::kDeleted) {
        Problem(kData, "slot " + Num(s), "on the free list but not a deleted slot");
        return;
      }
      s = link_[size_t(s)];
    }
  }

  const TVerifySource& src_;
  const TVerifyOptions& opt_;
  TVerifyReport& rep_;

  TDataHeader header_;
  std::vector<TFieldDesc> fields_;
  int64_t dataSize_ = 0;
  int64_t indexSize_ = 0;
  int64_t area_ = 0;
  int blobFieldCount_ = 0;
  // Kept as a whole in readable form, because Descriptor returns pointers into it throughout the
  // run.
  std::array<uint8_t, index_header::kSize> indexHeader_{};
  int secondaryCount_ = 0;
  bool noReuse_ = false;
  int32_t headerLiveCount_ = 0;

  std::vector<std::unique_ptr<TIndexCheck>> indexes_;
  int64_t pages_ = 0;
  std::vector<int16_t> pageOwner_;
  bool someIndexUnwalked_ = false;
  TextIndexSettings textSettings_;
  bool textSettingsKnown_ = true;
  std::vector<int32_t> unreadText_;  // live slots whose text-indexed memo could not be read

  // Element 0 of both vectors is unused. They hold valid values for slots 1 to rep_.slots, which
  // may be lower than the allocated size after a failed read.
  std::vector<uint8_t> status_;  // per slot
  std::vector<int32_t> link_;    // per slot: +1 of the image

  uint32_t blockSize_ = 0;
  int64_t blocks_ = 0;
  bool blobsReadable_ = false;
  int32_t blobFreeHead_ = 0;
  std::vector<int32_t> blockOwner_;  // slot owning each block, -1 free, 0 none
};

}  // namespace

// Problems found in the files come back in the report. When structureSound is false the later
// checks did not run, so their counts say nothing about the table.
TVerifyReport VerifyTable(const TVerifySource& source, const TVerifyOptions& options) {
  TVerifyReport report;
  TVerifier(source, options, report).Run();
  return report;
}

}  // namespace dorv
