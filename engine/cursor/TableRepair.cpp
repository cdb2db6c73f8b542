/*
 * Puts a damaged table back in order in place, taking field types, names and records as given and
 * deriving sizes, counters, free lists, block links and indexes from them. RepairTable runs one
 * TRepairer, whose steps pass their findings on through members: the structure gives the record
 * size, the index definitions decide whether slots are reused, and the record scan notes which
 * slot owns each BLOB block. The first steps work on raw file handles; these are closed before the
 * table is opened through the engine to key every slot into emptied indexes. Corrections go into
 * the report as they are made, and a table that cannot be repaired ends in a refusal text instead.
 */
#include "engine/cursor/TableRepair.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/Keys.h"
#include "engine/cursor/RestructureTable.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/TextIndexSettings.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/Block.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataHeader.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/FileHandler.h"
#include "engine/storage/FileList.h"
#include "engine/storage/IndexFormat.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/IndexPage.h"
#include "engine/storage/Record.h"
#include "engine/storage/TableStructure.h"

namespace dorv {

namespace {

// Labels for the change report only; the names of the files on disk are built from kDataExtension,
// kIndexExtension and kBlobExtension.
constexpr const char* kData = ".DAT";
constexpr const char* kIndex = ".IDX";
constexpr const char* kBlob = ".BLB";

// Upper size of one piece of the record scan, which takes whole slots: with 100-byte records a
// piece holds 10485 of them.
constexpr int64_t kChunkBytes = 1 << 20;
// Offsets within the 8 bytes a BLOB field stores after its presence byte.
constexpr int kBlobFirstBlock = 0;
constexpr int kBlobValueNumber = 4;

std::string Num(int64_t v) { return std::to_string(v); }
// Forms the plural by adding an s, so `one` must be a word that allows it: "1 block", "2 blocks".
std::string Count(int64_t n, const char* one) { return Num(n) + " " + one + (n == 1 ? "" : "s"); }

std::string UpperAscii(std::string s) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 may have.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A table the repair will not touch.
struct ERefused {
  std::string why;
};

// A short read counts as a failure, so the buffer may be used only after true. A length of zero or
// less succeeds without touching the file.
bool ReadAt(TFileHandler& h, int64_t offset, uint8_t* buffer, int64_t n) {
  if (n <= 0) return true;
  return h.ReadAt(offset, buffer, int32_t(n), true) == int32_t(n);
}

void WriteAt(TFileHandler& h, int64_t offset, const uint8_t* bytes, int64_t n) {
  // One lock scope spans the seek and the write, because the write goes wherever the seek left the
  // position.
  TFileLockScope lock(h);
  h.Seek(kSeekFromStart, offset);
  h.WriteBlock(bytes, int32_t(n));
}

// The file is cut by writing zero bytes at the wanted end; `none` only supplies a valid address.
void Truncate(TFileHandler& h, int64_t size) {
  const uint8_t none = 0;
  TFileLockScope lock(h);
  h.Seek(kSeekFromStart, size);
  h.WriteBlock(&none, 0);
}

class TRepairer {
 public:
  TRepairer(TDataDirectory& dir, const std::string& name, bool inMemory, TRepairReport& report)
      : dir_(dir), name_(name), inMemory_(inMemory), rep_(report) {}

  // The order carries the repair. Index definitions are checked against the fields; full-text
  // settings must be read before WriteIndexHeader cuts their pages away; PrepareBlobs sizes the
  // owner table that RepairRecords fills and RepairBlobFile reads. The headers follow once their
  // counts are known, and the raw handles must be closed before RebuildIndexes opens the table
  // exclusively.
  void Run() {
    OpenFiles();
    ReadStructure();   // refuses before anything is written
    ReadIndexHeader();
    ReadTextSettings();
    PrepareBlobs();
    RepairRecords();
    RepairBlobFile();
    WriteDataHeader();
    WriteIndexHeader();
    CloseFiles();
    RebuildIndexes();
    rep_.repaired = true;
  }

 private:
  void Change(const char* file, std::string place, std::string text) {
    rep_.changes.push_back({file, std::move(place), std::move(text)});
  }
  // Leaves the whole run by exception, so code after a failed check can rely on what was checked.
  [[noreturn]] static void Refuse(std::string why) { throw ERefused{std::move(why)}; }

  // --- files ------------------------------------------------------------------------------------

  std::string FileName(const char* extension) const {
    return dir_.DirectoryPath() + TableFileName(name_, extension);
  }

  void OpenHandler(TFileHandler& h, const char* extension) {
    h.SetFileName(FileName(extension));
    h.SetInMemory(inMemory_);
    h.SetExclusive(true);
    h.Open();
  }

  void OpenFiles() {
    OpenHandler(data_, kDataExtension);
    if (!TFileList::Global().SharedFileExists(FileName(kIndexExtension), inMemory_))
      Refuse("the index file is missing: its index definitions cannot be known");
    OpenHandler(index_, kIndexExtension);
    // A missing BLOB file is no reason to refuse here: only the structure tells whether one is
    // needed, and PrepareBlobs then creates it.
    if (TFileList::Global().SharedFileExists(FileName(kBlobExtension), inMemory_)) {
      OpenHandler(blob_, kBlobExtension);
      blobOpen_ = true;
    }
  }

  void CloseFiles() {
    data_.Close();
    index_.Close();
    if (blobOpen_) blob_.Close();
  }

  // --- structure --------------------------------------------------------------------------------

  void ReadStructure() {
    // Each check guards the next read: the header must be whole before its field count is used,
    // and the count must be in range before it sizes the descriptor buffer.
    const int64_t size = data_.GetFileSize();
    if (size < data_header::kSize || !ReadAt(data_, 0, header_.data(), data_header::kSize))
      Refuse("the data file is shorter than its header");
    if (header_.Encrypted()) Refuse("the table is encrypted");
    const int fieldCount = header_.FieldCount();
    if (fieldCount < 1 || fieldCount > table_limits::kMaxFields) Refuse("the field count is damaged");
    // Slot s starts at area_ + (s - 1) * record size; every later record offset is built on this.
    area_ = header_.RecordAreaOffset();
    if (size < area_) Refuse("the data file ends inside its field descriptors");
    std::vector<uint8_t> area(size_t(field_desc::kSize) * size_t(fieldCount));
    if (!ReadAt(data_, data_header::kSize, area.data(), int64_t(area.size())))
      Refuse("the field descriptors cannot be read");
    for (int n = 0; n < fieldCount; ++n) fields_.emplace_back(area.data() + size_t(n) * field_desc::kSize);

    if (header_.Version() != data_header::kFormatVersion) {
      Change(kData, "header", "format version " + Num(header_.Version()) + " set to 5");
      header_.SetVersion(data_header::kFormatVersion);
    }
    // Sizes, offsets and numbers follow from the types; the types and names must hold.
    uint32_t running = record_image::kFields;
    int blobFields = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      TFieldDesc& f = fields_[i];
      const std::string place = "field " + Num(int64_t(i) + 1);
      // Only these three types carry a declared size, which must be within the limit; for the
      // other types it must be 0.
      const bool sized = f.Type() == field_type::kString || f.Type() == field_type::kBytes ||
                         f.Type() == field_type::kVarBytes;
      if (FieldStorageSize(f.Type(), f.DeclaredSize()) <= 0 ||
          (sized ? f.DeclaredSize() > table_limits::kMaxDeclaredSize : f.DeclaredSize() != 0))
        Refuse(place + " has a damaged type or size");
      // The copy lets one comparison at the end of the loop body detect a change to any derived
      // part, whichever setter made it.
      const TFieldDesc before = f;
      // The position in the file defines the number, and FieldByNumber relies on that when it
      // indexes fields_ with number - 1.
      if (f.Number() != int16_t(i + 1)) f.SetNumber(int16_t(i + 1));
      f.DeriveSizes();
      // An auto-increment field takes no room of its own: it reads the record identity in the
      // fixed part. A computed field gets neither an offset nor room.
      if (f.IsAutoInc()) {
        f.SetOffset(record_image::kIdentity);
      } else if (!f.Computed()) {
        f.SetOffset(uint16_t(running));
        running += uint32_t(f.StorageSize()) + 1;
      }
      if (f.IsBlob()) ++blobFields;
      if (std::memcmp(before.data(), f.data(), field_desc::kSize) != 0) {
        Change(kData, place, "number, sizes and offset set from its type");
        descriptorsChanged_ = true;
      }
    }
    // Tested on the 32-bit sum, before SetRecordSize receives it narrowed to 16 bits.
    if (running > uint32_t(table_limits::kMaxRecordSize)) Refuse("the fields do not fit a record");
    if (header_.RecordSize() != running) {
      Change(kData, "header", "record size " + Num(header_.RecordSize()) + " set to " + Num(running));
      header_.SetRecordSize(uint16_t(running));
    }
    if (header_.BlobFieldCount() != blobFields) {
      Change(kData, "header", "BLOB field count " + Num(header_.BlobFieldCount()) + " set to " + Num(blobFields));
      header_.SetBlobFieldCount(uint16_t(blobFields));
    }
    // Names, value texts and the locale cannot be derived.
    TVerifyInput in;
    // The verifier is shown an empty table: next record 1, no free slot, and a file that ends
    // where the records begin. Bad counters or a partial last slot, which RepairRecords puts right
    // later, thus do not fail the check.
    TDataHeader counters = header_;
    counters.SetNextRecord(1);
    counters.SetFirstFree(0);
    in.header = &counters;
    in.fields = &fields_;
    in.dataFileSize = area_;
    in.localeInstalled = [](int16_t language, int16_t sort) {
      return IsLanguageInstalled(uint16_t(language), uint16_t(sort));
    };
    try {
      VerifyStructure(in, name_);
    } catch (const EDorvEngineError& e) {
      // The derived values are already settled at this point, so a failure is put down either to
      // the locale or to names and value texts.
      Refuse(e.ErrorCode == DORV_CANNOTLOADLDDRV ? "the table's language is not installed"
                                                 : "field names or value texts are damaged");
    }
  }

  // Numbers count from 1. Null for a number outside the table, which is how ValidKeys notices a
  // damaged key field.
  const TFieldDesc* FieldByNumber(int number) const {
    if (number >= 1 && size_t(number) <= fields_.size()) return &fields_[size_t(number - 1)];
    return nullptr;
  }

  // Points into the header as read from disk, not into the new one being built.
  uint8_t* Descriptor(int i) { return ix_.data() + index_header::kDescriptors + size_t(i) * index_desc::kSize; }

  // The descriptors of the index file; an index whose definition is damaged is dropped.
  void ReadIndexHeader() {
    if (index_.GetFileSize() < index_header::kSize || !ReadAt(index_, 0, ix_.data(), index_header::kSize))
      Refuse("the index file is shorter than its header: its index definitions cannot be known");
    oldChangeCount_ = le::I32(ix_.data() + index_header::kChangeCount);
    // The count is limited before it drives the loop below, which reads one descriptor per index.
    int count = ix_[index_header::kSecondaryCount];
    if (count > table_limits::kMaxSecondaryIndexes) {
      Change(kIndex, "header", Num(count) + " secondary indexes: only the first " +
                                   Num(table_limits::kMaxSecondaryIndexes) + " can be");
      count = table_limits::kMaxSecondaryIndexes;
    }
      std::vector<TIndexDesc> kept;
    TIndexDesc primary(Descriptor(kPrimaryIndex));
    // No key fields simply means the table has no primary index, so that case is not reported;
    // only damaged key fields are.
    if (!ValidKeys(primary, false) || primary.KeyFieldCount() == 0) {
      if (primary.KeyFieldCount() != 0) Change(kIndex, "primary index", "damaged key fields: dropped");
      primary = TIndexDesc();
    } else {
      primary.SetName("");
      primary.SetUnique(true);
    }
    for (int n = 1; n <= count; ++n) {
      TIndexDesc d(Descriptor(n));
      const std::string label = "index " + Num(n) + " '" + d.Name() + "'";
      // A definition survives with valid key fields, at least one of them, and a usable name that
      // no kept index already has. Of two indexes with the same name the first one stays.
      bool ok = ValidKeys(d, false) && d.KeyFieldCount() > 0;
      const std::string trimmed = TrimText(d.Name());
      ok = ok && !trimmed.empty() && trimmed.size() <= size_t(index_desc::kNameLen) && ValidNameStart(UpperAscii(trimmed));
      for (const TIndexDesc& k : kept) ok = ok && !SameName(k.Name(), d.Name());
      if (!ok) {
        Change(kIndex, label, "damaged definition: dropped");
        continue;
      }
      // Kept indexes are numbered anew without gaps: when index 2 of 3 is dropped, the former
      // index 3 becomes index 2.
      kept.push_back(d);
    }
    TIndexDesc text(Descriptor(kTextIndex));
    // The text index keeps its place in the header even when damaged; only its field list is
    // emptied.
    if (!ValidKeys(text, true)) {
      Change(kIndex, "Sys Text", "damaged field list: no fields are word-indexed now");
      text.SetKeyFields({});
    }
    const TIndexDesc deleted(Descriptor(kDeletedIndex));
    // The new header does not carry this page number over, so it is kept for ReadTextSettings,
    // which still reads the old pages.
    textChain_ = text.ParameterPage();

    // Built in memory and written later by WriteIndexHeader. Next page 1 means that no page
    // follows the header, which matches the file once it is cut to the header's size.
    std::array<uint8_t, index_header::kSize> fresh{};
    fresh[index_header::kVersion] = index_header::kFormatVersion;
    le::PutI32(fresh.data() + index_header::kNextPage, 1);
    le::PutI32(fresh.data() + index_header::kChangeCount, oldChangeCount_ + 1);
    fresh[index_header::kSecondaryCount] = uint8_t(kept.size());
    // Each descriptor is written anew from what defines the index; the tree fields start empty.
    auto put = [&](int i, const TIndexDesc& d) {
      std::vector<int16_t> keys;
      for (int k = 0; k < d.KeyFieldCount(); ++k) keys.push_back(d.KeyField(k));
      TIndexDesc c;
      if (i == kTextIndex) {
        // The text and deleted indexes get a fixed form; from the old text descriptor only the key
        // fields are taken, from the old deleted one nothing.
        c = MakeTextIndexDesc(keys);
      } else if (i == kDeletedIndex) {
        c.SetName("Sys Deleted");
      } else if (!keys.empty()) {
        c.SetName(d.Name());
        c.SetDescending(d.Descending());
        c.SetCaseInsensitive(d.CaseInsensitive());
        c.SetUnique(d.Unique());
        // The mask drops any bits that do not belong to a known compression kind.
        c.SetCompression(TKeyCompression(uint8_t(d.Compression()) & kCompressBoth));
        c.SetNoRecordCounts(d.NoRecordCounts());
        c.SetKeyFields(keys);
        // Derived from the fields rather than taken from the old descriptor, whose value serves
        // only to decide whether a change is reported.
        const int length = KeyLength(keys, d.Unique());
        c.SetKeyLength(int16_t(length));
        if (d.KeyLength() != length)
          Change(kIndex, i == 0 ? "primary index" : "index '" + d.Name() + "'",
                 "key length " + Num(d.KeyLength()) + " set to " + Num(length));
      }
      std::memcpy(fresh.data() + index_header::kDescriptors + size_t(i) * index_desc::kSize, c.data(),
                  index_desc::kSize);
    };
    put(kPrimaryIndex, primary);
    for (size_t n = 0; n < kept.size(); ++n) put(int(n) + 1, kept[n]);
    put(kDeletedIndex, deleted);
    put(kTextIndex, text);
    // Decides how RepairRecords treats the free list, and tells RebuildIndexes whether there is a
    // primary index to fill.
    noReuse_ = primary.KeyFieldCount() == 0;
    const bool wasNoReuse = ix_[index_header::kNoReuse] != 0;
    if (wasNoReuse != noReuse_)
      Change(kIndex, "header", noReuse_ ? "deleted slots are not reused (no primary index)" : "deleted slots are reused");
    fresh[index_header::kNoReuse] = noReuse_ ? 1 : 0;
    oldLiveCount_ = le::I32(ix_.data() + index_header::kLiveRecords);
    // The 2 stands for the deleted and text indexes: a primary and three secondary indexes give 3
    // + 1 + 2 = 6.
    rep_.indexesRebuilt = int(kept.size()) + (primary.KeyFieldCount() > 0 ? 1 : 0) + 2;
    newIndexHeader_ = fresh;
  }

  // Every number must name an existing field, which ValidKeys has established for the indexes that
  // get here. Each field adds its key size plus one byte: a unique key over fields of 4 and 20
  // bytes has 5 + 21 = 26, and a non-unique key adds the record suffix.
  int KeyLength(const std::vector<int16_t>& keys, bool unique) const {
    int bytes = 0;
    for (int16_t n : keys) {
      const TFieldDesc* f = FieldByNumber(n);
      bytes += (f->Type() == field_type::kBcd ? table_limits::kBcdKeySize : f->StorageSize()) + 1;
    }
    return bytes + (unique ? 0 : kRecordSuffixSize);
  }

  // An empty key list passes, so callers that need a key test the count themselves. In text mode
  // only strings and memo BLOBs are accepted and no length limit applies; otherwise BLOBs are
  // refused and the key must fit kMaxKeyLength.
  bool ValidKeys(const TIndexDesc& d, bool text) const {
    // Tested first, so that a damaged count cannot run the loop beyond the allowed number of key
    // fields.
    if (d.KeyFieldCount() > table_limits::kMaxKeyFields) return false;
    int bytes = 0;
    for (int k = 0; k < d.KeyFieldCount(); ++k) {
      const TFieldDesc* f = FieldByNumber(d.KeyField(k));
      if (!f) return false;
      const bool memo = f->Type() == field_type::kBlob && f->SubType() == field_subtype::kMemo;
      if (text ? !(memo || f->Type() == field_type::kString) : f->IsBlob()) return false;
      bytes += (f->Type() == field_type::kBcd ? table_limits::kBcdKeySize : f->StorageSize()) + 1;
    }
    return text || bytes + (d.Unique() ? 0 : kRecordSuffixSize) <= kMaxKeyLength;
  }

  // The full-text settings as the parameter chain holds them, or the defaults.
  void ReadTextSettings() {
    // The defaults are in place from the start and are replaced only by settings that decode
    // completely.
    settings_ = TextIndexSettings(uint16_t(header_.LanguageId()), uint16_t(header_.SortId()));
    if (textChain_ == 0) return;
    // The header takes the place of page 0, so a file ten pages long has valid page numbers 1 to
    // 9.
    const int64_t pages = index_.GetFileSize() / kIndexPageSize - 1;
    std::array<uint8_t, kIndexPageSize> image;
    std::array<uint8_t, kParameterPageDataSize> area{};
    int32_t next = textChain_;
    int64_t visited = 0;
    bool broken = false;
    // Hands the decoder one page per call. The returned pointer refers to `area`, which the next
    // call overwrites.
    auto nextPage = [&]() -> const uint8_t* {
      if (next == 0 || broken) return nullptr;
      // Counting the visits ends a chain that loops: a sound one cannot pass through more pages
      // than the file has.
      if (next < 1 || next > pages || ++visited > pages ||
          !ReadAt(index_, int64_t(next) * kIndexPageSize, image.data(), kIndexPageSize) ||
          image[kPageTypeOffset] != kPageRaw) {
        broken = true;
        return nullptr;
      }
      std::memcpy(area.data(), image.data() + kPageHeaderSize, size_t(kPagePayloadSize));
      // The last byte of the area is always zero, whatever the page held.
      area[kParameterPageDataSize - 1] = 0;
      next = le::I32(image.data() + kPageNextOffset);
      return area.data();
    };
    TextIndexSettings read(uint16_t(header_.LanguageId()), uint16_t(header_.SortId()));
    // Emptied so that the decoded lists stand alone instead of mixing with the defaults.
    read.StopWords.Clear();
    read.SpaceChars = TCharSet{};
    read.IncludeChars = TCharSet{};
    // The page reader returns null both at the end of the chain and at a broken page, so a
    // successful decode counts only when `broken` is still false.
    if (DecodeTextIndexSettings(nextPage, read) && !broken) {
      settings_ = std::move(read);
    } else {
      Change(kIndex, "Sys Text", "the stored full-text settings are damaged: the defaults apply");
    }
    // Set even when the defaults apply, because the old pages are cut away and RebuildIndexes has
    // to store the settings again.
    saveSettings_ = true;
  }

  // --- BLOB file --------------------------------------------------------------------------------

  void PrepareBlobs() {
    // Without BLOB fields blocks_ stays 0, and a BLOB file that happens to exist is left as it is.
    if (header_.BlobFieldCount() == 0) return;
    blockSize_ = header_.BlobBlockSize();
    // Every block offset depends on this size and nothing else in the table yields it, so a bad
    // value cannot be put right.
    if (blockSize_ < blobfmt::kMinBlockSize || blockSize_ > blobfmt::kMaxBlockSize)
      Refuse("the BLOB block size is damaged");
    if (!blobOpen_) {
      blob_.SetFileName(FileName(kBlobExtension));
      blob_.SetInMemory(inMemory_);
      blob_.SetExclusive(true);
      blob_.CreateFile();
      blobOpen_ = true;
      Change(kBlob, "file", "missing: made empty, so every BLOB value is lost");
    }
    const int64_t size = blob_.GetFileSize();
    if (size < int64_t(blobfmt::kHeaderSize) || !ReadAt(blob_, 0, blobHeader_.data(), blobfmt::kHeaderSize)) {
      if (size > 0) Change(kBlob, "header", "unreadable: made anew");
      // A zeroed header names no free block. RepairBlobFile later fills in the version, the free
      // list and the next block and writes it.
      blobHeader_.fill(0);
    }
    const int64_t body = std::max<int64_t>(0, size - int64_t(blobfmt::kHeaderSize));
    // Only whole blocks count: with 512-byte blocks, 1300 bytes after the header are 2 blocks, and
    // the remaining 276 bytes are cut off.
    blocks_ = body / blockSize_;
    if (body % blockSize_ != 0) {
      Change(kBlob, "file", "a partial block at the end cut off");
      Truncate(blob_, int64_t(blobfmt::kHeaderSize) + blocks_ * blockSize_);
    }
    // Blocks are numbered from 1, so entry 0 stays unused.
    blockOwner_.assign(size_t(blocks_) + 1, 0);
  }

  bool ReadBlock(int32_t b, std::vector<uint8_t>& block) {
    block.resize(blockSize_);
    return ReadAt(blob_, blobfmt::BlockOffset(b, blockSize_), block.data(), blockSize_);
  }

  // The chain of one value: true when it reads whole, and then it owns its blocks. Links back
  // and lengths in later blocks, which reading does not use, are put right.
  bool TakeChain(int32_t slot, int32_t first, int32_t number, std::string& why) {
    const int64_t perBlock = int64_t(blockSize_) - int64_t(blockfmt::kHeaderSize);
    std::vector<uint8_t> block;
    std::vector<int32_t> taken;
    // Corrections are collected during the walk and written only once the value has proved whole,
    // so a chain that fails midway gets no new links.
    std::vector<std::pair<int32_t, int32_t>> relink;  // (block, previous block)
    std::vector<int32_t> clearLength;
    int64_t total = 0, copied = 0;
    int32_t prev = 0;
    auto fail = [&](std::string text) {
      // Gives back only the blocks this walk claimed. Unless another chain claims them,
      // RepairBlobFile puts them on the free list.
      for (int32_t b : taken) blockOwner_[size_t(b)] = 0;
      why = std::move(text);
      return false;
    };
    for (int32_t b = first;;) {
      if (b < 1 || b > blocks_) return fail("block " + Num(b) + " outside the file");
      // This also ends a chain that loops, since a block met twice is already owned by this very
      // slot.
      if (blockOwner_[size_t(b)] != 0) return fail("block " + Num(b) + " also in the chain of slot " + Num(blockOwner_[size_t(b)]));
      if (!ReadBlock(b, block)) return fail("block " + Num(b) + " cannot be read");
      blockOwner_[size_t(b)] = slot;
      taken.push_back(b);
      const uint8_t* h = block.data();
      // Each block repeats the value number held by the record; a mismatch means the chain has run
      // into another value's blocks.
      if (le::I32(h + blockfmt::kValueNumber) != number) return fail("block " + Num(b) + " holds another value");
      if (le::I32(h + blockfmt::kPrevBlock) != prev) relink.push_back({b, prev});
      const int32_t length = le::I32(h + blockfmt::kTotalLength);
      // No previous block marks the first one, which alone carries the total length. The length
      // may not exceed what all blocks of the file could hold.
      if (prev == 0) {
        total = length;
        if (total <= 0 || total > blocks_ * perBlock) return fail("value length " + Num(total));
      } else if (length != 0) {
        clearLength.push_back(b);
      }
      const int64_t used = le::U16(h + blockfmt::kUsedBytes);
      // Every block but the last must be full. If a block takes 480 bytes and the value has 1000,
      // the blocks must report 480, 480 and 40.
      if (used != std::min(perBlock, total - copied)) return fail("block " + Num(b) + " holds " + Num(used) + " bytes");
      copied += used;
      const int32_t next = le::I32(h + blockfmt::kNextBlock);
      if (copied == total) {
        if (next != 0) {
          // The value is whole: the rest of the chain is not its own.
          uint8_t zero[4] = {};
          // Blocks beyond the cut stay unowned here, so they can end up on the free list.
          WriteAt(blob_, blobfmt::BlockOffset(b, blockSize_) + int64_t(blockfmt::kNextBlock), zero, 4);
        }
        break;
      }
      if (next == 0) return fail("the chain ends after " + Num(copied) + " of " + Num(total) + " bytes");
      prev = b;
      b = next;
    }
    for (auto [b, p] : relink) {
      uint8_t v[4];
      le::PutI32(v, p);
      WriteAt(blob_, blobfmt::BlockOffset(b, blockSize_) + int64_t(blockfmt::kPrevBlock), v, 4);
    }
    for (int32_t b : clearLength) {
      uint8_t zero[4] = {};
      WriteAt(blob_, blobfmt::BlockOffset(b, blockSize_) + int64_t(blockfmt::kTotalLength), zero, 4);
    }
    if (!relink.empty() || !clearLength.empty())
      Change(kBlob, "block " + Num(first), "chain of slot " + Num(slot) + ": links put right");
    return true;
  }

  // Runs after RepairRecords, when blockOwner_ is complete: a block without an owner belongs on
  // the free list.
  void RepairBlobFile() {
    if (!blobOpen_ || header_.BlobFieldCount() == 0) return;
    // The blocks the old free list held, to tell freed orphans from blocks that were free.
    std::vector<uint8_t> wasFree(size_t(blocks_) + 1, 0);
    std::vector<uint8_t> block;
    bool sound = true;
    int64_t listed = 0;
    for (int32_t b = le::I32(blobHeader_.data() + blobfmt::kFreeHead); b != 0;) {
      // The wasFree test stops a list that loops, and the owner test rejects a list that includes
      // a block in use by a record.
      if (b < 1 || b > blocks_ || wasFree[size_t(b)] || blockOwner_[size_t(b)] != 0 || !ReadBlock(b, block)) {
        sound = false;
        break;
      }
      wasFree[size_t(b)] = 1;
      ++listed;
      b = le::I32(block.data() + blockfmt::kNextBlock);
    }
    int64_t unowned = 0;
    for (int64_t b = 1; b <= blocks_; ++b) unowned += blockOwner_[size_t(b)] == 0 ? 1 : 0;
    int32_t head = 0;
    int64_t freeCount = 0;
    // A block on the free list carries the free marks (value number 0, no length, no bytes in
    // use, no previous block) besides its link: the engine hands out only blocks that do.
    auto putFree = [&](int32_t b, int32_t next) {
      uint8_t image[blockfmt::kHeaderSize] = {};
      le::PutI32(image + blockfmt::kNextBlock, next);
      if (std::memcmp(block.data(), image, sizeof image) == 0) return false;
      WriteAt(blob_, blobfmt::BlockOffset(b, blockSize_), image, sizeof image);
      return true;
    };
    int64_t marked = 0;
    // The listed blocks are distinct and unowned, so equal counts mean the list holds exactly the
    // unowned blocks. Its order is then kept and only missing free marks are added.
    if (sound && listed == unowned) {
      head = le::I32(blobHeader_.data() + blobfmt::kFreeHead);
      freeCount = listed;
      for (int32_t b = head; b != 0;) {
        if (!ReadBlock(b, block)) break;
        const int32_t next = le::I32(block.data() + blockfmt::kNextBlock);
        if (putFree(b, next)) ++marked;
        b = next;
      }
    }
    // Otherwise the list is built from the highest block down, so that it runs upwards: with 2, 5
    // and 7 unowned, 7 ends the list, 5 links to 7, 2 links to 5, and the head is 2. A start of 0
    // skips the loop when the old list was kept.
    for (int64_t b = (sound && listed == unowned) ? 0 : blocks_; b >= 1; --b) {
      if (blockOwner_[size_t(b)] != 0) continue;
      if (!ReadBlock(int32_t(b), block)) continue;
      putFree(int32_t(b), head);
      head = int32_t(b);
      ++freeCount;
      // Counts only blocks that the walk of the old list had not reached, even if that walk broke
      // off early.
      if (!wasFree[size_t(b)]) ++rep_.blocksFreed;
    }
    if (rep_.blocksFreed > 0) Change(kBlob, "file", Count(rep_.blocksFreed, "block") + " owned by nobody put on the free list");
    if (marked > 0) Change(kBlob, "file", Count(marked, "free block") + " given the free marks");
    uint8_t* h = blobHeader_.data();
    if (h[blobfmt::kVersion] != blobfmt::kFormatVersion && blocks_ > 0)
      Change(kBlob, "header", "format version set to 5");
    if (le::I32(h + blobfmt::kFreeHead) != head || le::I32(h + blobfmt::kNextBlock) != int32_t(blocks_ + 1))
      Change(kBlob, "header", "free list of " + Count(freeCount, "block") + " and next block " + Num(blocks_ + 1) + " set");
    h[blobfmt::kVersion] = blobfmt::kFormatVersion;
    le::PutI32(h + blobfmt::kFreeHead, head);
    le::PutI32(h + blobfmt::kNextBlock, int32_t(blocks_ + 1));
    le::PutI32(h + blobfmt::kChangeCount, le::I32(h + blobfmt::kChangeCount) + 1);
    h[blobfmt::kHeaderDirty] = 0;
    // The header goes out after the blocks it refers to.
    WriteAt(blob_, 0, h, blobfmt::kHeaderSize);
  }

  // --- records ----------------------------------------------------------------------------------

  void RepairRecords() {
    const int R = header_.RecordSize();
    const int64_t bytes = data_.GetFileSize() - area_;
    // With 100-byte records, 1234 bytes after the descriptors give 12 slots, and the last 34 bytes
    // are cut off.
    slots_ = bytes / R;
    if (bytes % R != 0) {
      Change(kData, "file", Num(bytes % R) + " bytes of a partial slot at the end cut off");
      Truncate(data_, area_ + slots_ * R);
    }
    std::vector<std::pair<int32_t, int32_t>> identities;  // (identity, slot)
    std::vector<int32_t> deleted;
    // Both arrays are indexed by slot number, so entry 0 stays unused.
    status_.assign(size_t(slots_) + 1, 0);
    link_.assign(size_t(slots_) + 1, 0);
    int32_t maxBlobNumber = 0;
    const int64_t perChunk = std::max<int64_t>(1, kChunkBytes / R);
    std::vector<uint8_t> chunk;
    for (int64_t start = 1; start <= slots_; start += perChunk) {
      const int64_t n = std::min(perChunk, slots_ - start + 1);
      chunk.resize(size_t(n * R));
      if (!ReadAt(data_, area_ + (start - 1) * R, chunk.data(), n * R)) Refuse("the data file cannot be read");
      bool changed = false;
      for (int64_t s = 0; s < n; ++s) {
        const int32_t slot = int32_t(start + s);
        uint8_t* image = chunk.data() + size_t(s * R);
        const std::string place = "slot " + Num(slot);
        uint8_t& status = image[record_image::kStatus];
        const int32_t link = le::I32(image + record_image::kLink);
        if (status > record_image::kDeleted) {
          // A live record holds its own slot number; a free slot holds a link.
          const uint8_t now = link == slot ? record_image::kLive : record_image::kDeleted;
          Change(kData, place, "status byte " + Num(status) + (now == record_image::kLive ? ": taken as a live record"
                                                                                         : ": taken as a deleted slot"));
          status = now;
          changed = true;
        }
        // The status is noted after its correction but the link as it was read, since
        // SoundFreeList follows the links of deleted slots.
        status_[size_t(slot)] = status;
        link_[size_t(slot)] = link;
        // The values of a deleted slot are not examined, so it claims no BLOB blocks.
        if (status == record_image::kDeleted) {
          deleted.push_back(slot);
          continue;
        }
        if (link != slot) {
          Change(kData, place, "slot number " + Num(link) + " set to " + Num(slot));
          le::PutI32(image + record_image::kLink, slot);
          changed = true;
        }
        identities.push_back({le::I32(image + record_image::kIdentity), slot});
        // The call stands on the left of the || so that it runs even when the slot has already
        // changed.
        changed = RepairValues(slot, image, maxBlobNumber) || changed;
      }
      if (changed) WriteAt(data_, area_ + (start - 1) * R, chunk.data(), n * R);
    }
    rep_.liveRecords = int64_t(identities.size());

    // Identities stay unique: a second holder gets a new one.
    std::sort(identities.begin(), identities.end());
    int32_t maxIdentity = 0;
    for (const auto& [identity, slot] : identities) maxIdentity = std::max(maxIdentity, identity);
    for (size_t n = 1; n < identities.size(); ++n) {
      if (identities[n].first != identities[n - 1].first) continue;
      // The new identity is taken beyond both the highest one found and the header's counter. With
      // 7 in slots 2 and 9 and a counter of 20, slot 2 keeps 7 and slot 9 gets the value that
      // follows 20. A third holder continues from there, as maxIdentity moves along.
      const int32_t fresh = NextCounterValue(std::max(maxIdentity, header_.LastAutoInc()));
      maxIdentity = fresh;
      uint8_t v[4];
      le::PutI32(v, fresh);
      // Written straight to the file, because the piece holding this slot has already been
      // processed.
      WriteAt(data_, area_ + int64_t(identities[n].second - 1) * R + record_image::kIdentity, v, 4);
      Change(kData, "slot " + Num(identities[n].second),
             "record identity " + Num(identities[n].first) + " also held by slot " + Num(identities[n - 1].second) +
                 ": given " + Num(fresh));
    }
    // The counter is only raised, never lowered: a value above every identity found may have been
    // given to a record since deleted.
    if (maxIdentity > header_.LastAutoInc()) {
      Change(kData, "header", "last auto-increment value " + Num(header_.LastAutoInc()) + " set to " + Num(maxIdentity));
      header_.SetLastAutoInc(maxIdentity);
    }
    if (maxBlobNumber > header_.LastBlobNumber()) {
      Change(kData, "header", "last BLOB value number " + Num(header_.LastBlobNumber()) + " set to " + Num(maxBlobNumber));
      header_.SetLastBlobNumber(maxBlobNumber);
    }

    // The free list: kept when it is sound and holds every deleted slot (any sound part of them
    // when slots are not reused); else every deleted slot, lowest first.
    int32_t head = 0;
    if (SoundFreeList(int64_t(deleted.size()))) {
      head = header_.FirstFree();
    } else if (!noReuse_) {
      // Going from the highest slot down leaves the lowest as the head; a link that is already
      // right is not rewritten.
      for (size_t n = deleted.size(); n-- > 0;) {
        const int32_t slot = deleted[n];
        uint8_t v[4];
        if (!ReadAt(data_, area_ + int64_t(slot - 1) * R + record_image::kLink, v, 4)) continue;
        if (le::I32(v) != head) {
          le::PutI32(v, head);
          WriteAt(data_, area_ + int64_t(slot - 1) * R + record_image::kLink, v, 4);
        }
        head = slot;
      }
    }
    if (header_.FirstFree() != head || header_.NextRecord() != int32_t(slots_ + 1))
      Change(kData, "header", "free list of " + Count(noReuse_ ? 0 : int64_t(deleted.size()), "slot") + " and next record number " +
                                  Num(slots_ + 1) + " set");
    header_.SetFirstFree(head);
    header_.SetNextRecord(int32_t(slots_ + 1));
  }

  // The range test comes before any array is indexed with s, and the loop reads the next link only
  // after s has passed. The slots seen are distinct and deleted, so a count equal to deletedCount
  // means that none is left out.
  bool SoundFreeList(int64_t deletedCount) const {
    std::vector<uint8_t> seen(size_t(slots_) + 1, 0);
    int64_t count = 0;
    for (int32_t s = header_.FirstFree(); s != 0; s = link_[size_t(s)]) {
      if (s < 1 || s > slots_ || seen[size_t(s)] || status_[size_t(s)] != record_image::kDeleted) return false;
      seen[size_t(s)] = 1;
      ++count;
    }
    return noReuse_ || count == deletedCount;
  }

  // Stored values a reader would stumble on; BLOB chains that cannot be read are cut.
  bool RepairValues(int32_t slot, uint8_t* image, int32_t& maxBlobNumber) {
    bool changed = false;
    for (const TFieldDesc& f : fields_) {
      if (!f.TakesRecordSpace()) continue;
      const std::string place = "slot " + Num(slot) + " field '" + f.Name() + "'";
      // A field begins with its presence byte, 0 for NULL, and the value follows directly.
      uint8_t& presence = image[f.Offset()];
      uint8_t* v = image + f.Offset() + 1;
      if (f.IsBlob()) {
        const int32_t first = le::I32(v + kBlobFirstBlock);
        const int32_t number = le::I32(v + kBlobValueNumber);
        // Only a NULL without a first block is accepted as it stands. If a block is named, the
        // chain is tried, and one that reads whole brings the value back with presence 1.
        if (presence == 0 && first == 0) continue;
        // Remains the reason when the file has no blocks, since TakeChain is then not called.
        std::string why = "no BLOB file";
        if (first > 0 && blocks_ > 0 && TakeChain(slot, first, number, why)) {
          if (presence != 1) {
            Change(kData, place, "presence byte " + Num(presence) + " set to 1");
            presence = 1;
            changed = true;
          }
          // Only chains that are kept count towards the header's last value number.
          maxBlobNumber = std::max(maxBlobNumber, number);
          continue;
        }
        if (first <= 0) why = "first block " + Num(first);
        Change(kData, place, "BLOB cut, the value is now NULL (" + why + ")");
        ++rep_.blobsCut;
        presence = 0;
        // Clears the first block and the value number together, so that nothing refers to the
        // blocks any more.
        std::memset(v, 0, 8);
        changed = true;
        continue;
      }
      // Any non-zero presence byte is read as "has a value", so it becomes 1 and not 0.
      if (presence > 1) {
        Change(kData, place, "presence byte " + Num(presence) + " set to 1");
        presence = 1;
        changed = true;
      }
      if (presence == 0) continue;
      // A text must have its terminating zero within its storage. When 11 bytes of storage hold 11
      // characters, the last gives way to the zero and 10 remain.
      if (f.Type() == field_type::kString && std::memchr(v, 0, f.StorageSize()) == nullptr) {
        Change(kData, place, "text without its end: its last character cut");
        v[f.StorageSize() - 1] = 0;
        changed = true;
      }
      if (f.Type() == field_type::kBoolean && le::U16(v) > 1) {
        Change(kData, place, "boolean " + Num(le::U16(v)) + " set to true");
        le::PutU16(v, 1);
        changed = true;
      }
    }
    return changed;
  }

  void WriteDataHeader() {
    if (descriptorsChanged_) {
      std::vector<uint8_t> area;
      for (const TFieldDesc& f : fields_) {
        const TFieldDesc::Image disk = f.DiskImage();
        area.insert(area.end(), disk.begin(), disk.end());
      }
      // The descriptors are written before the header, and in their disk form.
      WriteAt(data_, data_header::kSize, area.data(), int64_t(area.size()));
    }
    // The header is written after the records, with the dirty mark cleared and the change count
    // raised.
    header_.SetChangeCount(header_.ChangeCount() + 1);
    header_.SetHeaderDirty(false);
    WriteAt(data_, 0, header_.data(), data_header::kSize);
  }

  void WriteIndexHeader() {
    // This count comes from the record scan; RebuildIndexes lowers it if records are lost to
    // duplicate keys.
    le::PutI32(newIndexHeader_.data() + index_header::kLiveRecords, int32_t(rep_.liveRecords));
    WriteAt(index_, 0, newIndexHeader_.data(), index_header::kSize);
    // Removes every old page, the full-text parameter chain included; by now those settings are
    // held in settings_.
    Truncate(index_, index_header::kSize);
    if (oldLiveCount_ != rep_.liveRecords)
      Change(kIndex, "header", "live record count " + Num(oldLiveCount_) + " set to " + Num(rep_.liveRecords));
  }

  // --- indexes ----------------------------------------------------------------------------------

  // Keys every slot into the emptied indexes through the engine. A record whose unique key
  // another record already holds is deleted: two records cannot share one.
  void RebuildIndexes() {
    TDataTable* table = nullptr;
    dir_.OpenTable(name_, {.InMemory = inMemory_, .Exclusive = true}, table);
    try {
      TRestructureTable records(*table, settings_);
      TIndexFile& file = table->IndexFile();
      std::vector<TKeyOrder> orders;
      // noReuse_ is true exactly when there is no primary index, so it also tells whether there is
      // an order to build.
      if (!noReuse_) orders.push_back(records.OrderOf(kPrimaryIndex));
      for (int n = 1; n <= table->IndexCount(); ++n) orders.push_back(records.OrderOf(n));
      const TKeyOrder deletedOrder = records.OrderOf(kDeletedIndex);
      const bool words = TIndexDesc(file.Descriptor(kTextIndex)).KeyFieldCount() > 0;
      // The stored settings went with the old pages, so they are written again before the first
      // key is inserted.
      if (saveSettings_) SaveTextIndexSettings(file, settings_, table->TableName());
      TActiveIndex index(file);
      TDataFile& data = table->DataFile();
      std::vector<uint8_t> image(size_t(records.RecordSize()));
      std::vector<std::vector<uint8_t>> keys(orders.size());
      uint8_t status[kDeletedKeyLength];
      int64_t live = 0;
      // Deleted slots are visited too, as the deleted index holds a status key for every slot.
      for (int32_t slot = 1; slot <= data.RecordSlotCount(); ++slot) {
        TRecord* record = nullptr;
        if (!data.GetRecord(nullptr, slot, data_file::kForward, false, true, record) || !record)
          RaiseEngineError(DORV_FILECORRUPT, {.table = table->TableName()});
        TPinnedRecord pinned(data, record);
        // Keys, words and status are all built from this copy rather than from the pinned record.
        std::copy(record->Image(), record->Image() + image.size(), image.begin());
        bool keep = record->Status() == record_image::kLive;
        std::string clash;
        // All unique keys are tested before any key is inserted. A record that fails on its third
        // index therefore leaves no key behind in the first two. Slots are taken in rising order,
        // so of two records with the same key the one in the lower slot stays.
        for (size_t i = 0; keep && i < orders.size(); ++i) {
          keys[i].assign(size_t(std::max(orders[i].keyLength, 1)), 0);
          orders[i].BuildKey(image.data(), keys[i].data());
          index.Select(orders[i]);
          if (orders[i].unique && index.KeyExists(keys[i].data())) {
            keep = false;
            clash = orders[i].indexNumber == kPrimaryIndex ? "the primary index" : "the index '" + orders[i].name + "'";
          }
        }
        if (!clash.empty()) {
          LoseRecord(*table, *record, records);
          // The copy is marked as well, because the status key further down is built from it.
          image[record_image::kStatus] = record_image::kDeleted;
          Change(kData, "slot " + Num(slot), "deleted: its key in " + clash + " is another record's");
          ++rep_.recordsLost;
        }
        if (keep) {
          for (size_t i = 0; i < orders.size(); ++i) {
            index.Select(orders[i]);
            index.InsertKey(keys[i].data(), slot);
          }
          if (words) records.IndexRecordWords(image.data(), slot);
          ++live;
        }
        TKeyOrder::BuildStatusKey(image.data(), status);
        index.Select(deletedOrder);
        index.InsertKey(status, slot);
      }
      // Replaces the count written by WriteIndexHeader, which still included records deleted in
      // this loop.
      file.SetLiveCount(int32_t(live));
      rep_.liveRecords = live;
      table->MarkChanged(true, true, rep_.recordsLost > 0);
      table->FlushBuffers({.ForceDataHeader = true, .ForceBlobHeader = table->HasBlobFields(), .ForceIndexHeader = true});
    } catch (...) {
      // An error while closing is swallowed so that the caller receives the one that stopped the
      // rebuild.
      try {
        dir_.CloseTable(table);
      } catch (...) {
      }
      throw;
    }
    dir_.CloseTable(table);
  }

  void LoseRecord(TDataTable& table, TRecord& record, TRestructureTable& records) {
    // The BLOB chains are released before the record is freed, because their first blocks are
    // found only through the record's image.
    for (const TFieldDesc& f : records.Fields()) {
      if (!f.IsBlob()) continue;
      uint8_t* v = record.Image() + f.Offset() + 1;
      int32_t first = le::I32(v + kBlobFirstBlock);
      if (first > 0) table.BlobFile().FreeChain(nullptr, first, true, le::I32(v + kBlobValueNumber));
    }
    table.DataFile().FreeRecord(&record);
    record.SetDirty(true);
  }

  TDataDirectory& dir_;
  const std::string name_;
  const bool inMemory_;
  TRepairReport& rep_;

  TFileHandler data_, index_, blob_;
  bool blobOpen_ = false;
  TDataHeader header_;
  std::vector<TFieldDesc> fields_;
  bool descriptorsChanged_ = false;
  int64_t area_ = 0;
  int64_t slots_ = 0;
  std::vector<uint8_t> status_;  // per slot, after the repair
  std::vector<int32_t> link_;    // per slot: +1 as read

  // The index header as read; newIndexHeader_ is its replacement, and both exist side by side
  // until WriteIndexHeader.
  std::array<uint8_t, index_header::kSize> ix_{};
  std::array<uint8_t, index_header::kSize> newIndexHeader_{};
  int32_t oldChangeCount_ = 0;
  // Kept only to report a change of the live count.
  int32_t oldLiveCount_ = 0;
  bool noReuse_ = false;
  int32_t textChain_ = 0;
  TextIndexSettings settings_;
  bool saveSettings_ = false;

  uint32_t blockSize_ = 0;
  // Number of whole blocks in the BLOB file; valid block numbers run from 1 to this value.
  int64_t blocks_ = 0;
  std::array<uint8_t, blobfmt::kHeaderSize> blobHeader_{};
  std::vector<int32_t> blockOwner_;  // slot owning each block, 0 none
};

}  // namespace

// Only a refusal is turned into a report; engine errors and other exceptions pass to the caller.
// Changes noted before a refusal remain in the report, so `repaired` must be read along with them.
TRepairReport RepairTable(TDataDirectory& dir, const std::string& name, bool inMemory) {
  TRepairReport report;
  try {
    TRepairer(dir, name, inMemory, report).Run();
  } catch (const ERefused& e) {
    report.refusal = e.why;
    report.repaired = false;
  }
  return report;
}

}  // namespace dorv
