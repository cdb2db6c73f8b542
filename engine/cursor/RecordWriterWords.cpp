// TRecordWriter's side of the full-text word index: which fields are text-indexed, the word keys
// of a record on insert, modify, delete and rebuild, and the settings cache's load and save.
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/RecordWriter.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"

namespace dorv {

namespace {

// The text of a string field, empty when NULL.
std::pair<const char*, size_t> StringText(const TFieldDesc& f, const uint8_t* image) {
  // The null flag sits at the field's offset and the text starts one byte later. The pointer leads
  // into the image, so it lasts only as long as the image does, and strnlen covers a text that
  // fills the field without a NUL.
  if (FieldIsNull(f, image)) return {"", 0};
  const char* p = reinterpret_cast<const char*>(image + f.Offset() + 1);
  return {p, strnlen(p, f.StorageSize())};
}

}  // namespace

// The index object is built on first use and then kept, together with the key order loaded at that
// moment.
TTextWordIndex& TRecordWriter::TextWords() {
  if (!c_.table_) RaiseEngineError(DORV_NOCURRREC, {.table = c_.tableName_});
  if (!textWords_) {
    TKeyOrder order;
    c_.LoadOrder(kTextIndex, order);
    textWords_ = std::make_unique<TTextWordIndex>(c_.IndexFile(), order);
  }
  return *textWords_;
}

// A number in the index's list that has no field is skipped. A `return` inside a visitor only
// moves on to the next field.
template <typename Visit>
void TRecordWriter::ForEachWordField(Visit&& visit) {
  for (int number : TextWords().Fields())
    if (const TFieldDesc* f = c_.FieldByNumber(number)) visit(number, *f);
}

// An open but unmodified BLOB is passed over, since its words in the index still hold.
template <typename Visit>
void TRecordWriter::ForEachModifiedBlob(int fieldNumber, Visit&& visit) {
  blobs_.ForEach([&](int32_t, TOpenBlob& b) {
    if (b.fieldNumber == fieldNumber && b.buffer->Modified()) visit(b);
  });
}

bool TRecordWriter::IsTextIndexedField(int fieldNumber) {
  return TextWords().IsTextIndexedField(fieldNumber);
}

// BLOB words come from the modified buffers, so this has to run before StoreBlobs, which clears
// the modified marks and frees the buffers.
void TRecordWriter::AddRecordWords(const uint8_t* image) {
  TTextWordIndex& words = TextWords();
  if (words.Fields().empty()) return;
  const int32_t identity = le::I32(image + record_image::kIdentity);
  const int32_t recordNumber = le::I32(image + record_image::kLink);
  ForEachWordField([&](int number, const TFieldDesc& f) {
    if (f.Type() == field_type::kString) {
      if (FieldIsNull(f, image)) return;
      const auto [text, length] = StringText(f, image);
      words.InsertFieldWords(number, text, length, identity, recordNumber);
    } else if (f.IsBlob()) {
      ForEachModifiedBlob(number, [&](TOpenBlob& b) {
        words.InsertFieldWords(number, reinterpret_cast<const char*>(b.buffer->Data()), b.buffer->Size(),
                               identity, recordNumber);
      });
    }
  });
}

// Returns whether the words of at least one field changed. Like AddRecordWords it relies on the
// modified buffers and so must come before StoreBlobs.
bool TRecordWriter::UpdateRecordWords(const uint8_t* newImage, const uint8_t* oldImage) {
  TTextWordIndex& words = TextWords();
  if (words.Fields().empty()) return false;
  const int32_t newIdentity = le::I32(newImage + record_image::kIdentity);
  const int32_t oldIdentity = le::I32(oldImage + record_image::kIdentity);
  const int32_t recordNumber = le::I32(oldImage + record_image::kLink);
  bool changed = false;
  ForEachWordField([&](int number, const TFieldDesc& f) {
    if (f.Type() == field_type::kString) {
      // Only NULL on both sides is skipped. With NULL on one side StringText gives an empty text
      // there, so the other side's words are all added or all removed.
      if (FieldIsNull(f, newImage) && FieldIsNull(f, oldImage)) return;
      const auto [newText, newLength] = StringText(f, newImage);
      const auto [oldText, oldLength] = StringText(f, oldImage);
      // The call stands before `|| changed` on purpose: the other way round, one changed field
      // would short-circuit the replacement for the fields after it.
      changed = words.ReplaceFieldWords(number, newText, newLength, oldText, oldLength, newIdentity,
                                        oldIdentity, recordNumber) ||
                changed;
    } else if (f.IsBlob()) {
      // The old words come from the copy that OpenBlob kept for text-indexed fields, since Data()
      // already holds the edited value.
      ForEachModifiedBlob(number, [&](TOpenBlob& b) {
        changed = words.ReplaceFieldWords(
                      number, reinterpret_cast<const char*>(b.buffer->Data()), b.buffer->Size(),
                      reinterpret_cast<const char*>(b.buffer->OriginalData()),
                      b.buffer->OriginalSize(), newIdentity, oldIdentity, recordNumber) ||
                  changed;
      });
    }
  });
  return changed;
}

void TRecordWriter::RemoveRecordWords(const uint8_t* image) {
  TTextWordIndex& words = TextWords();
  if (words.Fields().empty()) return;
  const int32_t identity = le::I32(image + record_image::kIdentity);
  ForEachWordField([&](int number, const TFieldDesc& f) {
    if (f.Type() == field_type::kString) {
      if (FieldIsNull(f, image)) return;
      const auto [text, length] = StringText(f, image);
      words.RemoveFieldWords(number, text, length, identity);
    } else if (f.IsBlob()) {
      // The index holds the words of the value as it was opened, so the original bytes are used
      // here and not later edits.
      ForEachModifiedBlob(number, [&](TOpenBlob& b) {
        words.RemoveFieldWords(number, reinterpret_cast<const char*>(b.buffer->OriginalData()),
                               b.buffer->OriginalSize(), identity);
      });
    }
  });
}

// Used where no buffers are open for the record: each indexed BLOB is opened from the file, keyed
// in full and closed again, whether modified or not.
void TRecordWriter::IndexRecordWords(const uint8_t* image) {
  TTextWordIndex& words = TextWords();
  if (words.Fields().empty()) return;
  // OpenBlob writes a handle into the image it is given, so it works on a copy and the caller's
  // image keeps its block references.
  std::vector<uint8_t> work(image, image + c_.recordSize_);
  const int32_t identity = le::I32(image + record_image::kIdentity);
  const int32_t recordNumber = le::I32(image + record_image::kLink);
  ForEachWordField([&](int number, const TFieldDesc& f) {
    if (f.Type() == field_type::kString) {
      if (FieldIsNull(f, image)) return;
      const auto [text, length] = StringText(f, image);
      words.InsertFieldWords(number, text, length, identity, recordNumber);
    } else if (f.IsBlob()) {
      uint32_t size = 0;
      int rc = OpenBlob(number, work.data(), TBlobOpenMode::kRead, size);
      if (rc != 0) RaiseEngineError(uint16_t(rc), {.table = c_.tableName_, .field = f.Name()});
      // After the open, the work image holds the negated handle, and negating it once more gives
      // the key of the buffer.
      TOpenBlob* open = blobs_.Find(-BlobReference(f, work.data()));
      if (open)
        words.InsertFieldWords(number, reinterpret_cast<const char*>(open->buffer->Data()), size,
                               identity, recordNumber);
      rc = CloseBlob(number, work.data());
      if (rc != 0) RaiseEngineError(uint16_t(rc), {.table = c_.tableName_, .field = f.Name()});
    }
  });
}

void TRecordWriter::LoadTextIndexSettings() {
  TTextWordIndex& words = TextWords();
  // The same condition as in OpenBlob: a lock is taken only on a shared table that this cursor has
  // not locked already.
  TReadLock lock(*c_.table_, c_.Shared() && !c_.table_->ReadLocked() && !c_.table_->WriteLocked() &&
                              !c_.table_->IsTransactionLocked());
  words.LoadTextIndexSettings();
  lock.End();
}

void TRecordWriter::SetTextIndexSettings(const TLanguageStringList* stopWords,
                                       const TCharSet& spaceChars, const TCharSet& includeChars) {
  TextWords().SetTextIndexSettings(stopWords, spaceChars, includeChars);
}

void TRecordWriter::SaveTextIndexSettings() {
  // The member is tested directly instead of calling TextWords(), which would build the index
  // object just to find that there is nothing to save.
  if (!c_.table_ || !textWords_ || !textWords_->SettingsChanged() || c_.ReadOnly()) return;
  TWriteLock lock(*c_.table_, c_.Shared() && !c_.table_->WriteLocked());
  textWords_->SaveTextIndexSettings();
  // The flush comes before the lock is released, so the next holder of the lock finds the new
  // settings in the file.
  c_.table_->FlushBuffers({.ForceIndexHeader = true});
  lock.End();
}

// The settings are reloaded on each call. The result is a reference into the cached settings, so a
// later load or change can alter it under the caller; the two character set getters return copies.
const TLanguageStringList& TRecordWriter::GetStopWords() {
  LoadTextIndexSettings();
  return TextWords().Settings().StopWords;
}

TCharSet TRecordWriter::GetSpaceChars() {
  LoadTextIndexSettings();
  return TextWords().Settings().SpaceChars;
}

TCharSet TRecordWriter::GetIncludeChars() {
  LoadTextIndexSettings();
  return TextWords().Settings().IncludeChars;
}

}  // namespace dorv
