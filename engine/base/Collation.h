#pragma once
// Language services of the engine. Every table has a language: a Windows language id and sort id
// from its header. The language decides how texts compare, how they map to capitals or small
// letters, and the collation order of single characters that range keys need. Language id 0 means
// no language: texts compare byte by byte and map case with fixed US-English rules.
//
// The comparison and mapping functions hold no state and may be called from any thread. The
// collation-map cache TLanguageCharMapsList is process-wide and guarded by its own lock.
//
// The order-preserving key encodings live in KeyEncoding.h, the small text helpers in
// TextFormats.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Mutex.h"

namespace dorv {

// ---- Comparison ------------------------------------------------------------------------------

// Compares two NUL-terminated texts by the language: -1, 0, 1 as a is below, equal to or above b.
// n = 0 compares the whole texts, otherwise at most the first n characters of each (a text ends
// earlier at its NUL). With a language, marks that take up no space are ignored and symbols sort as
// characters; case counts unless `caseInsensitive`. Without one, bytes compare as unsigned values
// (case-insensitively after mapping both to capitals).
int CompareByLanguage(uint16_t languageId, uint16_t sortId, const char* a, bool caseInsensitive,
                      size_t n, const char* b);

// Compares two single characters by the language (case-sensitive, marks ignored); without a
// language, as unsigned bytes.
int CompareCharsByLanguage(uint16_t languageId, uint16_t sortId, unsigned char a, unsigned char b);

// ---- Case mapping ----------------------------------------------------------------------------
// The text changes in place and keeps its length; a character without an 8-bit capital (small
// letter) stays as it is. Language 0 maps with the US-English rules of the ANSI code page.

void ToUpperByLanguage(uint16_t languageId, uint16_t sortId, char* text);  // up to the NUL
void ToUpperByLanguage(uint16_t languageId, uint16_t sortId, char* text, size_t length);
void ToUpperByLanguage(uint16_t languageId, uint16_t sortId, std::string& text);
void ToLowerByLanguage(uint16_t languageId, uint16_t sortId, char* text);
void ToLowerByLanguage(uint16_t languageId, uint16_t sortId, char* text, size_t length);
void ToLowerByLanguage(uint16_t languageId, uint16_t sortId, std::string& text);

unsigned char UpperCharByLanguage(uint16_t languageId, uint16_t sortId, unsigned char c);
unsigned char LowerCharByLanguage(uint16_t languageId, uint16_t sortId, unsigned char c);

// ---- Validity --------------------------------------------------------------------------------

// True for language 0 and for a language and sort that form a locale the platform has installed.
bool IsLanguageInstalled(uint16_t languageId, uint16_t sortId);

// Raises DORV_CANNOTLOADLDDRV for the table when its language is not installed.
void CheckTableLanguage(uint16_t languageId, uint16_t sortId, std::string_view tableName);

// ---- Collation maps --------------------------------------------------------------------------

// Entry k is the character at place k when all 256 byte values are put in the language's order.
// Without a language the map is the identity.
using TCharMap = std::array<unsigned char, 256>;

// Process-wide cache of collation maps, one per (language, sort) pair, built on first request and
// kept until Clear (engine stop). All members lock the cache; building a map happens under the lock
// so that a pair is never built twice.
class TLanguageCharMapsList {
 public:
  static TLanguageCharMapsList& Instance();

  TLanguageCharMapsList();
  TLanguageCharMapsList(const TLanguageCharMapsList&) = delete;
  TLanguageCharMapsList& operator=(const TLanguageCharMapsList&) = delete;

  TCharMap Get(uint16_t languageId, uint16_t sortId);
  size_t Count() const;
  void Clear();

 private:
  static constexpr size_t kInitialCapacity = 256;

  // 260 bytes: the two ids and the map.
  struct TEntry {
    uint16_t LanguageId;
    uint16_t SortId;
    TCharMap Map;
  };

  mutable os::TMutex mutex_;
  std::vector<TEntry> entries_ DORV_GUARDED_BY(mutex_);
};

// The collation map of a language, from the process-wide cache.
TCharMap GetCharMap(uint16_t languageId, uint16_t sortId);

// Builds a collation map without the cache.
TCharMap BuildCharMap(uint16_t languageId, uint16_t sortId);

// Collation neighbours over a map of the given language. Lowest and highest are the map's ends.
// PreviousChar steps down from c's place to the nearest character that does not compare equal to c
// (the lowest character when there is none); NextChar steps up likewise (the highest when none).
unsigned char LowestChar(const TCharMap& map);
unsigned char HighestChar(const TCharMap& map);
unsigned char PreviousChar(uint16_t languageId, uint16_t sortId, const TCharMap& map,
                           unsigned char c);
unsigned char NextChar(uint16_t languageId, uint16_t sortId, const TCharMap& map, unsigned char c);

}  // namespace dorv
