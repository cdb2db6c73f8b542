#include "engine/cursor/TableAlteration.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/base/ScopeExit.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/IndexWalker.h"
#include "engine/cursor/RestructureTable.h"
#include "engine/cursor/TextIndexStore.h"
#include "engine/expr/ExpToken.h"
#include "engine/expr/ValueConversion.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Journal.h"
#include "engine/storage/Record.h"
#include "platform/os/OsFileSystem.h"

namespace dorv {

namespace {

[[noreturn]] void Raise(uint16_t code, const std::string& table, const std::string& field = {},
                        const std::string& index = {}) {
  RaiseEngineError(code, {.table = table, .field = field, .index = index});
}

bool SameNoCase(const std::string& a, const std::string& b) { return SameTextNoCase(a, b); }

// The pointer leads into the given vector and must not outlive it.
const TFieldDesc* FieldByNumber(const std::vector<TFieldDesc>& fields, int16_t number) {
  for (const TFieldDesc& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// The attributes whose change needs the records rewritten; names and descriptions do not count.
bool FieldDiffers(const TFieldDesc& a, const TFieldDesc& b) {
  // Default, minimum and maximum are compared without case, so a change from 'abc' to 'ABC' does
  // not force a copy of the records; UpdateHeader still writes the new text. The number counts as
  // well, so two fields that trade places differ.
  return a.Number() != b.Number() || a.Type() != b.Type() || a.SubType() != b.SubType() ||
         a.DeclaredSize() != b.DeclaredSize() || a.Scale() != b.Scale() || a.Required() != b.Required() ||
         a.CharCase() != b.CharCase() || !SameNoCase(a.DefaultValue(), b.DefaultValue()) ||
         !SameNoCase(a.MinValue(), b.MinValue()) || !SameNoCase(a.MaxValue(), b.MaxValue());
}

bool IndexDiffers(const TIndexDesc& current, const TIndexDesc& next, const std::vector<TFieldDesc>& currentFields,
                  const std::vector<TFieldDesc>& nextFields, const std::string& table) {
  if (current.KeyLength() != next.KeyLength() || current.KeyFieldCount() != next.KeyFieldCount() ||
      current.Descending() != next.Descending() || current.CaseInsensitive() != next.CaseInsensitive() ||
      current.Unique() != next.Unique() || current.Compression() != next.Compression())
    return true;
  for (int i = 0; i < current.KeyFieldCount() && i < table_limits::kMaxKeyFields; ++i) {
    const TFieldDesc* was = FieldByNumber(currentFields, current.KeyField(i));
    if (was == nullptr || FieldByNumber(nextFields, was->Number()) == nullptr)
      Raise(DORV_OUTOFRANGE, table, {}, current.Name());
    const TFieldDesc* now = FieldByNumber(nextFields, next.KeyField(i));
    if (now == nullptr || FieldDiffers(*was, *now) || current.FieldDescending(i) != next.FieldDescending(i))
      return true;
  }
  return false;
}

bool TextDescDiffers(const TIndexDesc& current, const TIndexDesc& next) {
  if (current.KeyFieldCount() != next.KeyFieldCount()) return true;
  for (int i = 0; i < current.KeyFieldCount() && i < table_limits::kMaxKeyFields; ++i)
    if (current.KeyField(i) != next.KeyField(i)) return true;
  return false;
}

bool SettingsDiffer(const TextIndexSettings& a, const TextIndexSettings& b) {
  if (a.StopWords.Count() != b.StopWords.Count()) return true;
  for (int i = 0; i < a.StopWords.Count(); ++i)
    if (!SameNoCase(a.StopWords[i], b.StopWords[i])) return true;
  return a.SpaceChars != b.SpaceChars || a.IncludeChars != b.IncludeChars;
}

std::vector<TFieldDesc> FieldsOf(const TStructureParams& p) {
  std::vector<TFieldDesc> fields;
  for (const TFieldParam& f : p.fields) fields.push_back(f.desc);
  return fields;
}

// A missing stop word list keeps the current words, while a list that is present but empty removes
// them all. A character set without members means no change, so it keeps the current set.
TextIndexSettings ResolveSettings(const TStructureParams& p, const TextIndexSettings& current) {
  TextIndexSettings s(uint16_t(p.languageId), uint16_t(p.sortId));
  // Whatever words the constructor put in are cleared, so that only the chosen list remains.
  s.StopWords.Clear();
  if (p.stopWords) {
    for (const std::string& w : *p.stopWords) s.StopWords.Add(w);
  } else {
    for (int i = 0; i < current.StopWords.Count(); ++i) s.StopWords.Add(current.StopWords[i]);
  }
  const TCharSet none{};
  s.SpaceChars = p.spaceChars != none ? p.spaceChars : current.SpaceChars;
  s.IncludeChars = p.includeChars != none ? p.includeChars : current.IncludeChars;
  return s;
}

// Reports progress by the session's step: a percentage at least one step above the last one.
class TProgress {
 public:
  // The handler is kept by reference and must outlive this object. A step below 1 is raised to 1,
  // so the same percentage is not reported twice.
  TProgress(const TAlterProgressHandler& handler, int step) : handler_(handler), step_(std::max(step, 1)) {}
  void Slot(int64_t slot, int64_t count) {
    if (count <= 0) return;
    // Half the count is added to round to the nearest percent: slot 1 of 3 gives 101 / 3 = 33,
    // slot 2 gives 201 / 3 = 67. The 64-bit arguments keep slot * 100 from overflowing.
    const int percent = int((slot * 100 + count / 2) / count);
    if (percent >= last_ + step_) Report(percent);
  }
  void Finish() {
    // The steps can miss 100. With a step of 30 and 100 slots, the reports are 30, 60 and 90, and
    // the next would need 120, so the closing 100 comes from here.
    if (!reported100_) Report(100);
  }

 private:
  void Report(int percent) {
    last_ = percent;
    if (percent >= 100) reported100_ = true;
    if (handler_) handler_(percent);
  }
  const TAlterProgressHandler& handler_;
  int step_;
  int last_ = 0;
  bool reported100_ = false;
};

// The two answers of the data-loss handler, kept across questions.
class TDataLossAsker {
 public:
  explicit TDataLossAsker(const TDataLossHandler& handler) : handler_(handler) {}
  // True when the alteration goes on.
  bool Report(TDataLossCause cause, const std::string& context) {
    // The handler changes both members through the call. Once it asks not to be asked again, its
    // last answer stands for the rest of the run. Without a handler the answer stays true, so
    // losses are accepted.
    if (!stopAsking_ && handler_) handler_(cause, context, stopAsking_, continue_);
    return continue_;
  }

 private:
  const TDataLossHandler& handler_;
  bool stopAsking_ = false;
  bool continue_ = true;
};

// An open table object that is closed on every path.
class TOpenTable {
 public:
  TOpenTable(TDataDirectory& dir, const std::string& name, bool inMemory, bool temporary) : dir_(dir), name_(name) {
    dir.OpenTable(name, {.InMemory = inMemory, .Exclusive = true, .Temporary = temporary}, table_);
  }
  // Errors are swallowed because this may run while another exception unwinds, where a second
  // throw would end the program. Callers who need to see a failed close call Close themselves.
  ~TOpenTable() {
    try {
      Close();
    } catch (...) {
    }
  }
  TOpenTable(const TOpenTable&) = delete;
  TOpenTable& operator=(const TOpenTable&) = delete;
  TDataTable* operator->() const { return table_; }
  TDataTable& operator*() const { return *table_; }
  void Close() {
    if (!table_) return;
    TDataTable* t = table_;
    // The pointer is cleared before the close, so a close that throws is not tried again by the
    // destructor.
    table_ = nullptr;
    dir_.CloseTable(t);
  }

 private:
  TDataDirectory& dir_;
  std::string name_;
  TDataTable* table_ = nullptr;
};

// The work directory of one alteration, released on every path.
class TWorkDirectory {
 public:
  // A disk table is rebuilt in the session's private directory, which need not be the table's own
  // folder. That is why Restructure may have to move the finished files.
  TWorkDirectory(TDataSession& session, bool inMemory) : session_(session) {
    const std::string path = inMemory ? std::string() : session.GetPrivateDir();
    dir_ = session.OpenDirectory(inMemory ? "Memory" : "", path);
  }
  ~TWorkDirectory() { session_.CloseDirectory(dir_); }
  TWorkDirectory(const TWorkDirectory&) = delete;
  TWorkDirectory& operator=(const TWorkDirectory&) = delete;
  TDataDirectory& operator*() const { return *dir_; }
  TDataDirectory* operator->() const { return dir_; }

 private:
  TDataSession& session_;
  TDataDirectory* dir_ = nullptr;
};

// --- header-only update ------------------------------------------------------------------------

void UpdateHeader(TDataTable& table, const TStructureParams& p, int32_t lastAutoInc) {
  for (size_t i = 0; i < p.fields.size(); ++i) {
    const TFieldDesc& next = p.fields[i].desc;
    TFieldDesc d = table.GetFieldDesc(int(i) + 1);
    d.SetName(next.Name());
    d.SetDescription(next.Description());
    d.SetRequired(next.Required());
    d.SetSubType(next.SubType());
    d.SetMinValue(next.MinValue());
    d.SetMaxValue(next.MaxValue());
    d.SetDefaultValue(next.DefaultValue());
    table.SetFieldDesc(int(i) + 1, d);
  }
  const auto storeNameAndKeys = [&](int n, const TIndexDesc& next) {
    TIndexDesc d = table.GetIndexDesc(n);
    d.SetName(next.Name());
    std::vector<int16_t> keys;
    for (int k = 0; k < next.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k) keys.push_back(next.KeyField(k));
    d.SetKeyFields(keys);
    table.SetIndexDesc(n, d);
  };
  storeNameAndKeys(kPrimaryIndex, p.primaryIndex);
  for (size_t i = 0; i < p.secondaryIndexes.size() && int(i) < table.IndexCount(); ++i)
    storeNameAndKeys(int(i) + 1, p.secondaryIndexes[i]);
  table.AlterHeaderInfo(p.encrypted ? TrimText(p.password) : std::string(), p.description, p.userMinorVersion,
                        p.userMajorVersion, lastAutoInc);
}

// --- index rebuild -----------------------------------------------------------------------------

// Copies the record of a slot into `image` when it is live; a slot that cannot be read is a
// corrupt file.
bool ReadLiveImage(TDataFile& data, int32_t slot, std::vector<uint8_t>& image, const std::string& name) {
  // `image` must already have the record's size, since its size sets how much is copied. It is
  // left untouched when the slot is not live, so callers must test the result before using it.
  TRecord* record = nullptr;
  if (!data.GetRecord(nullptr, slot, data_file::kForward, false, true, record) || record == nullptr)
    Raise(DORV_FILECORRUPT, name);
  // Status and bytes are taken before the unpin, after which the record buffer may be reused.
  const bool live = record->Status() == record_image::kLive;
  if (live) std::copy(record->Image(), record->Image() + image.size(), image.begin());
  data.UnpinRecord(record);
  return live;
}

// The new descriptor with the tree fields the file keeps for the index.
TIndexDesc WithTreeOf(const TIndexDesc& next, const TIndexDesc& current) {
  // Descriptors from the alteration's parameters do not describe this file's pages. Stored without
  // these three values, the index would lose track of its tree.
  TIndexDesc d = next;
  d.SetRootPage(current.RootPage());
  d.SetFreeListHead(current.FreeListHead());
  d.SetParameterPage(current.ParameterPage());
  return d;
}

// The keys of one rebuilt index, gathered record by record and put into the empty index sorted.
struct TKeyBatch {
  explicit TKeyBatch(const TKeyOrder& o)
      : order(o), length(size_t(std::max(o.keyLength, 1))), taken(TLess{&order, o.keyLength}) {}
  TKeyBatch(const TKeyBatch&) = delete;
  TKeyBatch& operator=(const TKeyBatch&) = delete;

  // Builds the key of `image` into `key`.
  void Build(const uint8_t* image) {
    key.assign(length, 0);
    order.BuildKey(image, key.data());
  }
  // Whether a unique index already holds the built key.
  bool Taken() const { return order.unique && taken.count(key) > 0; }
  void Add(int32_t slot) {
    keys.insert(keys.end(), key.begin(), key.end());
    values.push_back(slot);
    if (order.unique) taken.insert(key);
  }
  void Apply(TIndexFile& file) {
    std::vector<uint32_t> sorted(values.size());
    for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
      return order.CompareKeys(keys.data() + a * length, keys.data() + b * length, order.keyLength) < 0;
    });
    std::vector<TKeyChange> changes;
    changes.reserve(sorted.size());
    for (uint32_t i : sorted) changes.push_back({keys.data() + i * length, values[i], true});
    if (!changes.empty() && file.ApplyKeyChanges(order.indexNumber, order, changes) != 0)
      RaiseEngineError(DORV_INDEXCORRUPT, {.table = file.TableName(), .index = order.name});
  }

  struct TLess {
    const TKeyOrder* order;
    int length;
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
      return order->CompareKeys(a.data(), b.data(), length) < 0;
    }
  };
  TKeyOrder order;
  size_t length;
  std::vector<uint8_t> key;
  std::vector<uint8_t> keys;
  std::vector<int32_t> values;
  std::set<std::vector<uint8_t>, TLess> taken;
};

TAlterResult RebuildIndexes(TDataTable& table, const TStructureParams& p, const TextIndexSettings& current,
                            const TextIndexSettings& resolved, int32_t lastAutoInc, const TAlterHandlers& handlers,
                            int progressStep) {
  TAlterResult result;
  result.level = TAlterLevel::kIndexRebuild;
  const std::string name = table.TableName();
  const std::vector<TFieldDesc> currentFields = table.DataFile().FieldDescs();
  const std::vector<TFieldDesc> nextFields = FieldsOf(p);
  TIndexFile& file = table.IndexFile();
  // An interrupted rebuild is rolled back by the journal, which takes this backup away too.
  const std::string path = table.Directory() ? table.Directory()->DirectoryPath() : std::string();
  if (!table.InMemory()) table.NoteMadeFile(path + TableFileName(name, kIndexBackupExtension));
  table.BackupIndexFile();
  try {
    TActiveIndex index(file);
    std::vector<int> marked;
    const int currentCount = table.IndexCount();
    const int nextCount = int(p.secondaryIndexes.size());
    for (int n = currentCount; n > nextCount; --n) index.EmptyIndex(n, true);

    const TIndexDesc primary = table.GetIndexDesc(kPrimaryIndex);
    if (IndexDiffers(primary, p.primaryIndex, currentFields, nextFields, name)) {
      index.EmptyIndex(kPrimaryIndex, false);
      table.SetIndexDesc(kPrimaryIndex, WithTreeOf(p.primaryIndex, table.GetIndexDesc(kPrimaryIndex)));
      marked.push_back(kPrimaryIndex);
    }
    file.SetNoReuse(p.primaryIndex.KeyFieldCount() == 0);
    for (int n = 1; n <= std::min(currentCount, nextCount); ++n) {
      const TIndexDesc& next = p.secondaryIndexes[size_t(n - 1)];
      if (!IndexDiffers(table.GetIndexDesc(n), next, currentFields, nextFields, name)) continue;
      index.EmptyIndex(n, false);
      table.SetIndexDesc(n, WithTreeOf(next, table.GetIndexDesc(n)));
      marked.push_back(n);
    }
    for (int n = currentCount + 1; n <= nextCount; ++n) marked.push_back(table.AddIndex(p.secondaryIndexes[size_t(n - 1)]));

    const TIndexDesc text = table.GetIndexDesc(kTextIndex);
    const bool textMarked = SettingsDiffer(current, resolved) || TextDescDiffers(text, p.textIndex);
    if (textMarked) {
      index.EmptyIndex(kTextIndex, false);
      TIndexDesc d = table.GetIndexDesc(kTextIndex);
      std::vector<int16_t> keys;
      for (int k = 0; k < p.textIndex.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k) keys.push_back(p.textIndex.KeyField(k));
      d.SetKeyFields(keys);
      SetTextIndexLayout(d);
      table.SetIndexDesc(kTextIndex, d);
      SaveTextIndexSettings(file, resolved, name);
    }
    file.SetIndexCount(nextCount);
    // Cached pages of an emptied index still carry its old key layout.
    file.WriteDirtyPages(false);
    file.DropPages(false);

    TRestructureTable records(table, resolved);
    // Indexes that keep their keys: a deleted record's keys leave them.
    std::vector<int> kept;
    if (table.GetIndexDesc(kPrimaryIndex).KeyFieldCount() > 0 &&
        std::find(marked.begin(), marked.end(), kPrimaryIndex) == marked.end())
      kept.push_back(kPrimaryIndex);
    for (int n = 1; n <= nextCount; ++n)
      if (std::find(marked.begin(), marked.end(), n) == marked.end()) kept.push_back(n);

    std::vector<TKeyOrder> orders;
    for (int n : marked)
      if (n != kPrimaryIndex || table.GetIndexDesc(kPrimaryIndex).KeyFieldCount() > 0)
        orders.push_back(records.OrderOf(n));

    // Records that lose their place are deleted once the pass is through, so that a later stop
    // restores an index file that still matches the data file.
    std::vector<int32_t> lost;
    TDataLossAsker asker(handlers.dataLoss);
    TProgress progress(handlers.progress, progressStep);
    bool stopped = false;
    TDataFile& data = table.DataFile();
    const int32_t slots = data.RecordSlotCount();
    if ((!orders.empty() || textMarked) && file.LiveRecordCount() > 0) {
      // The rebuilt indexes are empty: their keys are gathered, sorted and put in as one batch
      // per index (leaf by leaf), and a unique key is checked against the keys taken so far.
      std::vector<std::unique_ptr<TKeyBatch>> batches;
      for (const TKeyOrder& order : orders) batches.push_back(std::make_unique<TKeyBatch>(order));
      std::vector<uint8_t> image(size_t(records.RecordSize()));
      for (int32_t slot = 1; slot <= slots && !stopped; ++slot) {
        if (ReadLiveImage(data, slot, image, name)) {
          try {
            for (auto& batch : batches) {
              batch->Build(image.data());
              if (batch->Taken()) Raise(DORV_KEYVIOL, name, {}, batch->order.name);
            }
            for (auto& batch : batches) batch->Add(slot);
            if (textMarked) records.IndexRecordWords(image.data(), slot);
          } catch (const EDorvEngineError& e) {
            const bool keyViolation = e.ErrorCode == DORV_KEYVIOL;
            if (!asker.Report(keyViolation ? dlKeyViolation : dlUnknown, keyViolation ? e.ErrorIndexName : "")) {
              stopped = true;
            } else {
              lost.push_back(slot);
            }
          }
        }
        progress.Slot(slot, slots);
      }
      if (!stopped) {
        file.ApplyDeferredKeys();
        for (auto& batch : batches) batch->Apply(file);
      }
    }
    if (stopped) {
      // Word keys that wait in the write-behind go with the cached pages.
      file.DropPages(false);
      table.RestoreIndexFile(false, true);
      result.stopped = true;
      progress.Finish();
      return result;
    }
    for (int32_t slot : lost) records.DeleteRecord(slot, kept, !textMarked);
    result.recordsLost = int32_t(lost.size());
    if (p.noBackup) table.RestoreIndexFile(true, true);
    UpdateHeader(table, p, lastAutoInc);
    table.MarkChanged(true, true, !lost.empty());
    progress.Finish();
  } catch (...) {
    // The index file goes back to what it was before the rebuild.
    try {
      table.IndexFile().DropPages(false);
      table.RestoreIndexFile(false, true);
    } catch (...) {
    }
    throw;
  }
  return result;
}

// --- full restructure --------------------------------------------------------------------------

bool ConvertsThroughExpressions(uint8_t type) {
  // Values of these three types can only go to a field of the same type; ConvertField cuts or pads
  // their bytes itself.
  return type != field_type::kUnsignedInt && type != field_type::kExtended && type != field_type::kVarBytes;
}

// Whether two values of one type are the same value (BCD and floating values by number, texts
// up to their NUL, bytes with missing bytes read as zeros).
bool SameValue(const TExpToken& x, const TExpToken& y) {
  // The type of `x` selects the comparison, so both values must be of that type.
  switch (x.DataType) {
    case ExpType::String: return TextOf(x) == TextOf(y);
    case ExpType::Float: return FloatOf(x) == FloatOf(y);
    case ExpType::TimeStamp: return TimestampOf(x) == TimestampOf(y);
    case ExpType::Bcd: return DecodeBcd(x.Value.get()) == DecodeBcd(y.Value.get());
    default: {
      // Values of different length can be equal: 1, 2 equals 1, 2, 0 but not 1, 2, 3.
      const int32_t n = std::max(x.ValueSize, y.ValueSize);
      for (int32_t i = 0; i < n; ++i) {
        const uint8_t a = i < x.ValueSize ? x.Value.get()[i] : 0;
        const uint8_t b = i < y.ValueSize ? y.Value.get()[i] : 0;
        if (a != b) return false;
      }
      return true;
    }
  }
}

// Converts one non-NULL value of a current field to the new field's type, size and scale; false
// when it does not convert. `out` receives the value in the new field's storage form; `lossy` is
// set when converting it back does not give the original value (a string cut, digits or
// fractions dropped, a value out of range).
bool ConvertField(const TRestructureTable& from, int fromPos, const uint8_t* image, const TFieldDesc& b,
                  TExpToken& out, bool& lossy) {
  lossy = false;
  const TFieldDesc& a = from.Fields()[size_t(fromPos)];
  // `out` first holds the original value, so the early returns below can leave it as it is.
  from.GetField(fromPos, image, out);
  const bool sameStorage = a.Type() == b.Type() && a.StorageSize() == b.StorageSize() && a.Scale() == b.Scale();
  if (sameStorage) return true;
  // Strings are cut to the new size when stored.
  if (a.Type() == b.Type() && a.Type() == field_type::kString) {
    // One byte is needed for the NUL: a storage size of 11 takes a 10-character text (10 + 1 is
    // not above 11), while 11 characters would be cut and count as lossy.
    lossy = TextOf(out).size() + 1 > size_t(b.StorageSize());
    return true;
  }
  if (a.IsAutoInc() && b.Type() == field_type::kInteger) return true;
  if (!ConvertsThroughExpressions(a.Type()) || !ConvertsThroughExpressions(b.Type())) {
    if (a.Type() != b.Type()) return false;
    // Bytes of another length: cut or padded.
    std::vector<uint8_t> bytes(out.Value.get(), out.Value.get() + a.StorageSize());
    // Only cut bytes that are not zero count as a loss: 1, 2, 3, 0, 0 fits into 3 bytes without
    // loss but not into 2. The minimum keeps the start inside the buffer when the new field is
    // longer.
    lossy = std::any_of(bytes.begin() + std::min<ptrdiff_t>(ptrdiff_t(b.StorageSize()), ptrdiff_t(bytes.size())),
                        bytes.end(), [](uint8_t c) { return c != 0; });
    bytes.resize(b.StorageSize(), 0);
    FitValue(out, b.StorageSize());
    std::copy(bytes.begin(), bytes.end(), out.Value.get());
    return true;
  }
  // Without the autoinc subtype the identity converts like any plain integer.
  if (a.IsAutoInc()) out.SubType = ExpSubType::None;
  TExpToken converted;
  converted.DataType = b.Type();
  converted.SubType = b.IsAutoInc() ? ExpSubType::None : b.SubType();
  const bool sized = b.Type() == field_type::kString || b.Type() == field_type::kBytes;
  converted.ValueSize = sized ? b.StorageSize() : 0;
  converted.Scale = b.Scale();
  if (!ConvertValue(out, converted)) return false;
  // Loss is found by converting the result back and comparing it with the original. A floating 2.5
  // put into an integer field comes back as a whole number, so it counts as lossy. A value that
  // cannot be converted back counts as lossy too.
  TExpToken back;
  back.DataType = out.DataType;
  back.SubType = out.SubType;
  const bool sizedBack = a.Type() == field_type::kString || a.Type() == field_type::kBytes;
  back.ValueSize = sizedBack ? a.StorageSize() : 0;
  back.Scale = a.Scale();
  lossy = !ConvertValue(converted, back) || !SameValue(out, back);
  // The buffer is reused from field to field, so it is sized to at least the new field's storage
  // and zeroed. Otherwise a short value would be followed by bytes of the one before.
  FitValue(out, std::max(converted.ValueSize, int32_t(b.StorageSize())));
  std::fill(out.Value.get(), out.Value.get() + out.ValueSize, uint8_t(0));
  std::copy(converted.Value.get(), converted.Value.get() + converted.ValueSize, out.Value.get());
  out.IsNull = 0;
  return true;
}

// The structure of the new table: fields numbered by position, index lists on those numbers,
// the resolved full-text settings.
TStructureParams RenumberedParams(const TStructureParams& p, const TextIndexSettings& resolved) {
  TStructureParams n = p;
  const auto newNumber = [&](int16_t number) -> int16_t {
    for (size_t i = 0; i < p.fields.size(); ++i)
      if (p.fields[i].desc.Number() == number) return int16_t(i + 1);
    return 0;
  };
  const auto remap = [&](TIndexDesc& d) {
    std::vector<int16_t> keys;
    for (int k = 0; k < d.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k) keys.push_back(newNumber(d.KeyField(k)));
    d.SetKeyFields(keys);
  };
  for (size_t i = 0; i < n.fields.size(); ++i) n.fields[i].desc.SetNumber(int16_t(i + 1));
  remap(n.primaryIndex);
  for (TIndexDesc& d : n.secondaryIndexes) remap(d);
  remap(n.textIndex);
  std::vector<std::string> words;
  for (int i = 0; i < resolved.StopWords.Count(); ++i) words.push_back(resolved.StopWords[i]);
  n.stopWords = words;
  n.spaceChars = resolved.SpaceChars;
  n.includeChars = resolved.IncludeChars;
  n.overwrite = true;
  return n;
}

// The journal of a disk table that an alteration replaces whole. It is taken before the new table
// exists and held until the new table has taken the table's place: it notes every file the new
// table has in the table's folder, so that an interrupted alteration leaves none of them behind,
// and it records the replacement before carrying it out, so that an interrupted replacement is
// completed at the next open. A journal names nothing outside the table's folder: files of a work
// directory elsewhere are only taken away by a failed alteration itself. Tables without a journal
// (in memory, durability none) go without.
class TReplacementGuard {
 public:
  TReplacementGuard(TDataTable& table, bool inMemory) {
    if (inMemory || !table.Journalled()) return;
    journal_ = std::make_unique<TJournal>();
    journal_->SetPath(table.Journal().Path());
    journal_->SetDurability(table.Durability());
    TFileHandler* files[kJournalFileCount] = {&table.DataFile(), &table.IndexFile(), &table.BlobFile()};
    for (int i = 0; i < kJournalFileCount; ++i) journal_->AttachReader(i, files[i]);
    journal_->BeginReplacement();
  }
  // An alteration that failed takes the new table's files away with the journal.
  ~TReplacementGuard() {
    if (!journal_ || !journal_->Active()) return;
    try {
      journal_->Rollback();
    } catch (...) {
    }
    for (const std::string& name : elsewhere_)
      if (os::FileExists(name)) os::DeleteFile(name);
  }
  TReplacementGuard(const TReplacementGuard&) = delete;
  TReplacementGuard& operator=(const TReplacementGuard&) = delete;

  bool Guarding() const { return journal_ != nullptr; }
  void NoteTable(TDataDirectory& dir, const std::string& name) {
    if (!journal_) return;
    for (const char* ext : {kDataExtension, kIndexExtension, kBlobExtension, kJournalExtension}) {
      const std::string file = dir.DirectoryPath() + TableFileName(name, ext);
      if (journal_->Notes(file))
        journal_->NoteMadeFile(file);
      else
        elsewhere_.push_back(file);
    }
  }
  void Replace(const std::string& newName, bool keepBackup) {
    TTableReplacement r;
    r.newName = TableFileName(newName, "");
    journal_->Replace(r, keepBackup);
  }
  // Nothing is replaced: the journal goes.
  void Finish() {
    if (journal_) journal_->Commit();
  }

 private:
  std::unique_ptr<TJournal> journal_;
  std::vector<std::string> elsewhere_;
};

// Whether the new structure keeps every key and every stored BLOB value of the table: the same
// indexes on fields that keep their numbers and their key attributes, the same full-text
// settings, the BLOB fields kept as they are (none dropped, none made from another type), and no
// check that a rewritten record could fail. Such a restructure rewrites only the data file, slot
// for slot, and takes the index and BLOB files over as they are. A non-unique secondary index
// whose keys change (no record can violate it) goes into `rekeyed`: it is built again from
// sorted keys in the copied index file.
bool KeepsKeysAndBlobs(TDataTable& table, const TStructureParams& p, const TextIndexSettings& current,
                       const TextIndexSettings& resolved, bool inMemory, std::vector<int>& rekeyed) {
  rekeyed.clear();
  if (inMemory || p.encrypted || table.IsEncrypted() || p.blobBlockSize != table.BlobBlockSize() ||
      p.languageId != table.LanguageId() || p.sortId != table.SortId() || SettingsDiffer(current, resolved))
    return false;
  const std::vector<TFieldDesc>& currentFields = table.DataFile().FieldDescs();
  const std::vector<TFieldDesc> nextFields = FieldsOf(p);
  // Position + 1 of the new field that takes current field `number`, 0 when none.
  const auto newNumber = [&](int16_t number) -> int16_t {
    for (size_t i = 0; i < nextFields.size(); ++i)
      if (nextFields[i].Number() == number) return int16_t(i + 1);
    return 0;
  };
  for (const TFieldDesc& f : currentFields) {
    const int16_t n = newNumber(f.Number());
    if (f.IsBlob() && (n == 0 || FieldDiffers(f, nextFields[size_t(n - 1)]) ||
                       nextFields[size_t(n - 1)].Number() != f.Number()))
      return false;
  }
  for (const TFieldDesc& g : nextFields) {
    const TFieldDesc* was = FieldByNumber(currentFields, g.Number());
    if (was && !FieldDiffers(*was, g)) continue;
    if (was && (was->IsBlob() || g.IsBlob())) return false;
    if (g.Required() || !g.MinValue().empty() || !g.MaxValue().empty() || !g.DefaultValue().empty()) return false;
  }
  const auto sameKeys = [&](const TIndexDesc& now, const TIndexDesc& next) {
    if (IndexDiffers(now, next, currentFields, nextFields, table.TableName())) return false;
    for (int k = 0; k < now.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k)
      if (newNumber(next.KeyField(k)) != now.KeyField(k)) return false;
    return true;
  };
  if (int(p.secondaryIndexes.size()) != table.IndexCount()) return false;
  const TIndexDesc primary = table.GetIndexDesc(kPrimaryIndex);
  if ((primary.KeyFieldCount() == 0) != (p.primaryIndex.KeyFieldCount() == 0)) return false;
  if (primary.KeyFieldCount() > 0 && !sameKeys(primary, p.primaryIndex)) return false;
  for (int n = 1; n <= table.IndexCount(); ++n) {
    const TIndexDesc now = table.GetIndexDesc(n);
    const TIndexDesc& next = p.secondaryIndexes[size_t(n - 1)];
    if (sameKeys(now, next)) continue;
    if (now.Unique() || next.Unique()) return false;
    rekeyed.push_back(n);
  }
  const TIndexDesc text = table.GetIndexDesc(kTextIndex);
  if (text.KeyFieldCount() != p.textIndex.KeyFieldCount()) return false;
  for (int k = 0; k < text.KeyFieldCount() && k < table_limits::kMaxKeyFields; ++k) {
    if (newNumber(p.textIndex.KeyField(k)) != text.KeyField(k)) return false;
    // The words stay only when the text does.
    const TFieldDesc* was = FieldByNumber(currentFields, text.KeyField(k));
    const int16_t n = newNumber(p.textIndex.KeyField(k));
    if (was == nullptr || n == 0 || FieldDiffers(*was, nextFields[size_t(n - 1)])) return false;
  }
  return true;
}

// Writes `image` (a record of the new table's layout whose first bytes are the slot's status,
// link and identity) into the next slot of `data`, which must be slot `slot`.
void PutSlot(TDataFile& data, int32_t slot, const uint8_t* image, size_t size, const std::string& name) {
  TRecord* raw = nullptr;
  if (!data.AllocateRecord(nullptr, raw) || raw == nullptr) Raise(DORV_FILECORRUPT, name);
  TPinnedRecord record(data, raw);
  if (record->SlotNumber() != slot) Raise(DORV_FILECORRUPT, name);
  std::memcpy(record->Image(), image, size);
  record->SetDirty(true);
}

TAlterResult Restructure(TDataDirectory& dir, const TTableTarget& target, TOpenTable& table, TDataDirectory& work,
                         const TStructureParams& p, const TextIndexSettings& current,
                         const TextIndexSettings& resolved, int32_t lastAutoInc, const TAlterHandlers& handlers,
                         int progressStep, const std::vector<int32_t>* order = nullptr) {
  TAlterResult result;
  result.level = TAlterLevel::kFullRestructure;
  TDataSession& session = *dir.Session();
  const std::string name = table->TableName();
  const bool inMemory = target.inMemory;

  // An encrypted new table needs its password known to the session while it is built.
  std::string addedPassword;
  const std::string password = TrimText(p.password);
  if (p.encrypted && !session.HasPassword(password)) {
    session.AddPassword(password);
    addedPassword = password;
  }
  TScopeExit removePassword([&] {
    if (!addedPassword.empty()) session.RemovePassword(addedPassword);
  });

  // A restructure in slot order that keeps every key and BLOB value copies the index and BLOB
  // files and rewrites only the records, slot for slot.
  std::vector<int> rekeyed;
  const bool copyKept = order == nullptr && KeepsKeysAndBlobs(*table, p, current, resolved, inMemory, rekeyed);
  TReplacementGuard guard(*table, inMemory);
  // In the table's own folder the new table takes one of the table's temporary names.
  const bool besideTable = !inMemory && work.DirectoryPath() == dir.DirectoryPath();
  const std::string tempName =
      besideTable ? ReplacementTableName(dir.DirectoryPath(), target.tableName) : work.MakeTempTableName(inMemory);
  guard.NoteTable(work, tempName);
  TTableTarget newTarget;
  newTarget.directory = &work;
  newTarget.tableName = tempName;
  newTarget.inMemory = inMemory;
  CreateTable(newTarget, RenumberedParams(p, resolved));

  TProgress progress(handlers.progress, progressStep);
  TDataLossAsker asker(handlers.dataLoss);
  bool stopped = false;
  {
    // The second cursor: copied records keep their identities and go in without index order.
    TDataCursor next(&work);
    next.SetTableName(tempName);
    next.SetInMemory(inMemory);
    next.SetExclusive(true);
    next.Open();
    TScopeExit closeNext([&] {
      try {
        next.Close();
      } catch (...) {
      }
    });
    next.SetKeepAutoInc(true);
    next.SelectIndexByNumber(kNoIndex);
    TRestructureTable from(*table, current);
    const std::vector<TFieldDesc>& newFields = next.FieldDescs();
    // For each current field position, the new position that receives it (-1: dropped).
    std::vector<int> target(from.Fields().size(), -1);
    bool autoIncFromCurrent = false;
    for (size_t i = 0; i < from.Fields().size(); ++i) {
      for (size_t j = 0; j < p.fields.size(); ++j)
        if (p.fields[j].desc.Number() == from.Fields()[i].Number()) target[i] = int(j);
      if (target[i] >= 0 && newFields[size_t(target[i])].IsAutoInc()) autoIncFromCurrent = true;
    }

    TDataFile& data = table->DataFile();
    const int32_t slots = order ? int32_t(order->size()) : data.RecordSlotCount();
    std::vector<uint8_t> image(size_t(from.RecordSize()));
    std::vector<uint8_t> newImage(size_t(next.RecordSize()));
    TExpToken value;
    TDataFile& newData = next.Table()->DataFile();
    for (int32_t step = 1; step <= slots && !stopped; ++step) {
      const int32_t slot = order ? (*order)[size_t(step - 1)] : step;
      const bool live = ReadLiveImage(data, slot, image, name);
      if (copyKept && !live) {
        // A free slot stays free, on the same place of the free list, with its Sys Deleted key.
        std::fill(newImage.begin(), newImage.end(), uint8_t(0));
        TRecord* raw = nullptr;
        if (!data.GetRecord(nullptr, slot, data_file::kForward, false, true, raw) || raw == nullptr)
          Raise(DORV_FILECORRUPT, name);
        std::memcpy(newImage.data(), raw->Image(), record_image::kIdentity + 4);
        data.UnpinRecord(raw);
        PutSlot(newData, slot, newImage.data(), newImage.size(), tempName);
      }
      if (live) {
        next.InitRecord(newImage.data());
        for (size_t i = 0; i < target.size() && !stopped; ++i) {
          const TFieldDesc& f = from.Fields()[i];
          const int j = target[i];
          if (j < 0) {
            if (!handlers.reportValuesOnly || !from.IsNull(int(i), image.data()))
              stopped = !asker.Report(dlFieldDeletion, f.Name());
            continue;
          }
          if (from.IsNull(int(i), image.data())) continue;
          const TFieldDesc& g = newFields[size_t(j)];
          bool converted = true;
          if (copyKept && f.IsBlob()) {
            // The BLOB file is taken over: the reference stays as it is.
            std::memcpy(newImage.data() + g.Offset(), image.data() + f.Offset(), size_t(f.StorageSize()) + 1);
          } else if (f.IsBlob() || g.IsBlob()) {
            converted = f.IsBlob() && g.IsBlob();
            if (converted) {
              const std::vector<uint8_t> blob = from.ReadBlob(int(i), image.data());
              uint32_t size = 0;
              int rc = next.OpenBlob(g.Number(), newImage.data(), TBlobOpenMode::kWrite, size);
              if (rc == 0 && !blob.empty())
                rc = next.WriteBlob(g.Number(), newImage.data(), 0, uint32_t(blob.size()), blob.data());
              if (rc != 0) Raise(uint16_t(rc), name, f.Name());
            }
          } else {
            // A lossy conversion is reported; continuing stores the converted value.
            bool lossy = false;
            converted = ConvertField(from, int(i), image.data(), g, value, lossy);
            if (converted && lossy) stopped = !asker.Report(dlFieldConversion, f.Name());
            if (converted && !stopped) next.SetField(j + 1, newImage.data(), value.Value.get());
          }
          if (!converted) stopped = !asker.Report(dlFieldConversion, f.Name());
        }
        if (stopped) {
          next.FreeBlobBuffers(true);
        } else if (copyKept) {
          std::memcpy(newImage.data(), image.data(), record_image::kIdentity + 4);
          PutSlot(newData, slot, newImage.data(), newImage.size(), tempName);
        } else {
          if (!autoIncFromCurrent)
            le::PutI32(newImage.data() + record_image::kIdentity, le::I32(image.data() + record_image::kIdentity));
          try {
            next.InsertRecord(newImage.data(), false);
          } catch (const EDorvEngineError& e) {
            next.FreeBlobBuffers(true);
            TDataLossCause cause = dlUnknown;
            std::string context;
            if (e.ErrorCode == DORV_KEYVIOL) {
              cause = dlKeyViolation;
              context = e.ErrorIndexName;
            } else if (e.ErrorCode == DORV_MINVALERR || e.ErrorCode == DORV_MAXVALERR ||
                       e.ErrorCode == DORV_REQDERR) {
              cause = dlValidityCheckFail;
              context = e.ErrorFieldName;
            }
            if (asker.Report(cause, context)) ++result.recordsLost;
            else stopped = true;
          }
        }
      }
      progress.Slot(step, slots);
    }
    if (!stopped && copyKept) {
      newData.SetSlotCounters(data.FirstFreeSlot(), data.LastBlobNumber());
      next.Table()->SetLastAutoIncValue(std::max(table->LastAutoIncValue(), lastAutoInc));
    }
    if (!stopped && lastAutoInc > next.Table()->LastAutoIncValue()) next.Table()->SetLastAutoIncValue(lastAutoInc);
    next.Close();
  }
  table.Close();
  if (!stopped && copyKept) {
    // The index and BLOB files of the table become the new table's; the index descriptors take
    // the new names.
    for (const char* ext : {kIndexExtension, kBlobExtension}) {
      const std::string from = dir.DirectoryPath() + TableFileName(name, ext);
      const std::string to = work.DirectoryPath() + TableFileName(tempName, ext);
      // A table without BLOB fields has no BLOB file; the new one then has an empty one or none.
      if (!os::FileExists(from)) continue;
      std::error_code failed;
      std::filesystem::copy_file(os::NativePath(from), os::NativePath(to),
                                 std::filesystem::copy_options::overwrite_existing, failed);
      if (failed) {
        errno = failed.value();
        RaiseEngineError(DORV_WRITEERR, {.table = name});
      }
    }
    TOpenTable copied(work, tempName, false, false);
    const TStructureParams renumbered = RenumberedParams(p, resolved);
    const auto storeName = [&](int n, const TIndexDesc& next) {
      TIndexDesc d = copied->GetIndexDesc(n);
      d.SetName(next.Name());
      copied->SetIndexDesc(n, d);
    };
    if (renumbered.primaryIndex.KeyFieldCount() > 0) storeName(kPrimaryIndex, renumbered.primaryIndex);
    for (size_t i = 0; i < renumbered.secondaryIndexes.size(); ++i) storeName(int(i) + 1, renumbered.secondaryIndexes[i]);
    if (!rekeyed.empty()) {
      TIndexFile& file = copied->IndexFile();
      TActiveIndex index(file);
      for (int n : rekeyed) {
        index.EmptyIndex(n, false);
        copied->SetIndexDesc(n, WithTreeOf(renumbered.secondaryIndexes[size_t(n - 1)], copied->GetIndexDesc(n)));
      }
      // Cached pages of an emptied index still carry its old key layout.
      file.WriteDirtyPages(false);
      file.DropPages(false);
      TRestructureTable records(*copied, resolved);
      std::vector<std::unique_ptr<TKeyBatch>> batches;
      for (int n : rekeyed) batches.push_back(std::make_unique<TKeyBatch>(records.OrderOf(n)));
      TDataFile& copiedData = copied->DataFile();
      std::vector<uint8_t> image(size_t(records.RecordSize()));
      for (int32_t slot = 1; slot <= copiedData.RecordSlotCount(); ++slot) {
        if (!ReadLiveImage(copiedData, slot, image, tempName)) continue;
        for (auto& batch : batches) {
          batch->Build(image.data());
          batch->Add(slot);
        }
      }
      for (auto& batch : batches) batch->Apply(file);
      copied->MarkChanged(true, true, false);
    }
    copied.Close();
  }

  if (stopped) {
    work.DeleteTable(tempName, inMemory);
    guard.Finish();
    result.stopped = true;
  } else {
    // On disk the new files first move into the table's folder under a free name: a move that
    // fails (another file system, no room) then leaves the current table untouched.
    std::string finalSource = tempName;
    TDataDirectory* finalDir = &work;
    if (!inMemory && !besideTable) {
      finalSource = ReplacementTableName(dir.DirectoryPath(), target.tableName);
      guard.NoteTable(dir, finalSource);
      work.RenameTable(tempName, dir.DirectoryPath() + finalSource, false, false);
      finalDir = &dir;
    }
    if (guard.Guarding())
      guard.Replace(finalSource, !p.noBackup);
    else if (inMemory || p.noBackup)
      dir.DeleteTable(name, inMemory);
    else
      dir.RenameTable(name, name, true, inMemory);
    if (!guard.Guarding()) finalDir->RenameTable(finalSource, target.tableName, false, inMemory);
  }
  progress.Finish();
  return result;
}

}  // namespace

const char* DataLossCauseName(TDataLossCause cause) {
  switch (cause) {
    case dlKeyViolation: return "key violation";
    case dlValidityCheckFail: return "validity check failed";
    case dlFieldDeletion: return "field deletion";
    case dlFieldConversion: return "field conversion";
    default: return "unknown";
  }
}

const char* AlterLevelName(TAlterLevel level) {
  switch (level) {
    case TAlterLevel::kHeaderOnly: return "header-only update";
    case TAlterLevel::kIndexRebuild: return "index rebuild";
    default: return "full restructure";
  }
}

// The tests run from the costliest level to the cheapest and the first difference decides. A
// change of encryption, BLOB block size, language, sort order or field count affects the stored
// data itself, so it needs the full copy.
TAlterLevel ChooseAlterLevel(TDataTable& table, const TStructureParams& p, const TextIndexSettings& current,
                             const TextIndexSettings& resolved) {
  const std::string name = table.TableName();
  if (p.encrypted != table.IsEncrypted() || p.blobBlockSize != table.BlobBlockSize() ||
      p.languageId != table.LanguageId() || p.sortId != table.SortId() || int(p.fields.size()) != table.FieldCount())
    return TAlterLevel::kFullRestructure;
  // Fields are paired by position, so moving a field to another place also leads to a full
  // restructure.
  for (size_t i = 0; i < p.fields.size(); ++i)
    if (FieldDiffers(p.fields[i].desc, table.GetFieldDesc(int(i) + 1))) return TAlterLevel::kFullRestructure;

  const std::vector<TFieldDesc>& currentFields = table.DataFile().FieldDescs();
  const std::vector<TFieldDesc> nextFields = FieldsOf(p);
  const TIndexDesc primary = table.GetIndexDesc(kPrimaryIndex);
  // Past this line both sides have the same number of indexes, which the loop below relies on when
  // it indexes the new list.
  if (int(p.secondaryIndexes.size()) != table.IndexCount()) return TAlterLevel::kIndexRebuild;
  if (p.primaryIndex.KeyFieldCount() > 0 && primary.KeyFieldCount() == 0) return TAlterLevel::kIndexRebuild;
  if (SettingsDiffer(current, resolved)) return TAlterLevel::kIndexRebuild;
  if (IndexDiffers(primary, p.primaryIndex, currentFields, nextFields, name)) return TAlterLevel::kIndexRebuild;
  for (int n = 1; n <= table.IndexCount(); ++n)
    if (IndexDiffers(table.GetIndexDesc(n), p.secondaryIndexes[size_t(n - 1)], currentFields, nextFields, name))
      return TAlterLevel::kIndexRebuild;
  if (TextDescDiffers(table.GetIndexDesc(kTextIndex), p.textIndex)) return TAlterLevel::kIndexRebuild;
  return TAlterLevel::kHeaderOnly;
}

namespace {

// The structure and settings the table has now, as alteration parameters.
TStructureParams CurrentParams(TDataTable& t, const TextIndexSettings& settings) {
  TStructureParams p;
  p.languageId = t.LanguageId();
  p.sortId = t.SortId();
  for (int n = 1; n <= t.FieldCount(); ++n) p.fields.push_back(TFieldParam::From(t.GetFieldDesc(n)));
  // The page numbers describe trees in the current file. The copy gets its own, so they are
  // cleared.
  const auto bare = [](TIndexDesc d) {
    d.SetRootPage(0);
    d.SetFreeListHead(0);
    d.SetParameterPage(0);
    return d;
  };
  p.primaryIndex = bare(t.GetIndexDesc(kPrimaryIndex));
  for (int n = 1; n <= t.IndexCount(); ++n) p.secondaryIndexes.push_back(bare(t.GetIndexDesc(n)));
  p.textIndex = bare(t.GetIndexDesc(kTextIndex));
  // The table may have no primary key, and optimizing must not fail validation because of that.
  p.allowNoPrimary = true;
  std::vector<std::string> words;
  for (int i = 0; i < settings.StopWords.Count(); ++i) words.push_back(settings.StopWords[i]);
  p.stopWords = words;
  p.spaceChars = settings.SpaceChars;
  p.includeChars = settings.IncludeChars;
  p.blobBlockSize = t.BlobBlockSize();
  p.description = t.GetDescription();
  p.encrypted = t.IsEncrypted();
  p.password = t.GetPassword();
  p.userMajorVersion = t.UserMajorVersion();
  p.userMinorVersion = t.UserMinorVersion();
  return p;
}

// The live slots in primary-key order (slot order without a primary index); live slots the
// primary index misses follow in slot order, so that none is left behind.
std::vector<int32_t> PrimaryOrder(TDataTable& t, const std::string& name) {
  std::vector<int32_t> order;
  TDataFile& data = t.DataFile();
  const int32_t slots = data.RecordSlotCount();
  // Slots count from 1, so one element more is allotted and element 0 stays unused.
  std::vector<uint8_t> taken(size_t(slots) + 1, 0);
  if (!t.IndexFile().NoReuse() && t.GetIndexDesc(kPrimaryIndex).KeyFieldCount() > 0) {
    // Only OrderOf is used here and it does not look at the full-text settings, so empty ones will
    // do.
    TRestructureTable records(t, TextIndexSettings());
    const TKeyOrder primary = records.OrderOf(kPrimaryIndex);
    TIndexWalker walker(t.IndexFile(), primary);
    walker.Scan(walker.Leftmost(), [&](const uint8_t*, int32_t slot) {
      // A slot outside the file, or one that turns up twice, means a damaged index. The range is
      // tested first because the slot is then used as a subscript, and a repeated slot would copy
      // its record twice.
      if (slot < 1 || slot > slots || taken[size_t(slot)]) RaiseEngineError(DORV_INDEXCORRUPT, {.table = name});
      taken[size_t(slot)] = 1;
      order.push_back(slot);
      return true;
    });
  }
  std::vector<uint8_t> image(size_t(t.RecordSize()));
  // With slots 1 to 4, index order 3, 1, slot 2 deleted and slot 4 live but missing from the
  // index, the result is 3, 1, 4. Slots found through the index are not tested for being live
  // here; Restructure does that.
  for (int32_t slot = 1; slot <= slots; ++slot)
    if (!taken[size_t(slot)] && ReadLiveImage(data, slot, image, name)) order.push_back(slot);
  return order;
}

// A structure change needs the table closed to cursors and open exclusively for writing.
void CheckTarget(const TTableTarget& t) {
  // The directory is checked first because the callers use it right after this returns.
  if (t.directory == nullptr) Raise(DORV_NOTINITIALIZED, t.tableName);
  if (t.cursorOpen) Raise(DORV_TABLEOPEN, t.tableName);
  if (!t.exclusive) Raise(DORV_NEEDEXCLACCESS, t.tableName);
  if (t.readOnly) Raise(DORV_OSEACCES, t.tableName);
}

}  // namespace

// Takes the full copy even when nothing differs, because the new sequence of records is the point.
// The current settings are passed as the resolved ones too, so the full-text rules do not change.
TAlterResult OptimizeTable(const TTableTarget& t, bool noBackup, const TAlterHandlers& handlers) {
  CheckTarget(t);
  TDataDirectory& dir = *t.directory;
  TDataSession& session = *dir.Session();
  TOpenTable table(dir, t.tableName, t.inMemory, t.temporary);
  // The caller's flag was checked by CheckTarget; the opened table is asked as well, since it may
  // turn out to be read-only itself.
  if (table->ReadOnly()) Raise(DORV_OSEACCES, t.tableName);
  TWorkDirectory work(session, t.inMemory);
  const std::string name = table->TableName();
  const TextIndexSettings current =
      LoadTextIndexSettings(table->IndexFile(), uint16_t(table->LanguageId()), uint16_t(table->SortId()), name);
  TStructureParams params = CurrentParams(*table, current);
  params.noBackup = noBackup;
  ValidateStructure(params, t.tableName);
  const std::vector<int32_t> order = PrimaryOrder(*table, name);
  return Restructure(dir, t, table, *work, params, current, current, table->LastAutoIncValue(), handlers,
                     session.ProgressStepPercent(), &order);
}

TAlterResult AlterTable(TDataCursor& cursor, TStructureParams params, const TAlterHandlers& handlers) {
  return AlterTable(TargetOf(cursor), std::move(params), handlers);
}

TAlterResult AlterTable(const TTableTarget& t, TStructureParams params, const TAlterHandlers& handlers) {
  CheckTarget(t);
  ValidateStructure(params, t.tableName);
  // Without the key the new encrypted table could not be made; said for this table, before the
  // work table of a restructure exists.
  if (params.encrypted && !ConfiguredCipher())
    RaiseEngineError(DORV_NOTSUFFTABLERIGHTS, {.table = t.tableName, .message = kNoEncryptionKeyMessage});

  TDataDirectory& dir = *t.directory;
  TDataSession& session = *dir.Session();
  TOpenTable table(dir, t.tableName, t.inMemory, t.temporary);
  if (table->ReadOnly()) Raise(DORV_OSEACCES, t.tableName);
  // Only a session that may open the table may change it.
  RequireTablePassword(dir, *table, t);
  TWorkDirectory work(session, t.inMemory);

  const std::string name = table->TableName();
  const TextIndexSettings current =
      LoadTextIndexSettings(table->IndexFile(), uint16_t(table->LanguageId()), uint16_t(table->SortId()), name);
  const TextIndexSettings resolved = ResolveSettings(params, current);
  const int32_t lastAutoInc = params.lastAutoIncValue == -1 ? table->LastAutoIncValue() : params.lastAutoIncValue;
  const int step = session.ProgressStepPercent();

  TAlterResult result;
  switch (ChooseAlterLevel(*table, params, current, resolved)) {
    case TAlterLevel::kFullRestructure:
      return Restructure(dir, t, table, *work, params, current, resolved, lastAutoInc, handlers, step);
    case TAlterLevel::kIndexRebuild:
      // One atomic change: a failure or an interruption leaves the table as it was.
      table->BeginWriteUnit();
      try {
        result = RebuildIndexes(*table, params, current, resolved, lastAutoInc, handlers, step);
      } catch (...) {
        try {
          table->RollbackWriteUnit();
        } catch (...) {
        }
        throw;
      }
      table->CommitWriteUnit();
      break;
    case TAlterLevel::kHeaderOnly:
      UpdateHeader(*table, params, lastAutoInc);
      result.level = TAlterLevel::kHeaderOnly;
      break;
  }
  table.Close();
  return result;
}

}  // namespace dorv
