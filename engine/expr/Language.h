#pragma once
// Language services of the engine. Every table has a language: a Windows language id and sort id
// from its header. The language decides how texts compare, how they map to capitals or small
// letters, and the collation order of single characters that range keys need. Language id 0 means
// no language: texts compare byte by byte and map case with fixed US-English rules.
//
// The comparison and mapping functions hold no state and may be called from any thread. The
// collation-map cache TLanguageCharMapsList is process-wide and guarded by its own lock.
//
// This file also holds the order-preserving byte encodings that index keys are built from and a
// few small text and key helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// ---- Comparison ------------------------------------------------------------------------------

// Compares the first n bytes of a and b as unsigned values: 0 when equal, else 1 when a's byte is
// the larger at the first difference and -1 when it is the smaller; both signs exchanged when
// `reversed` is set. A missing a compares as 1.
int CompareBytes(const void* a, const void* b, size_t n, bool reversed = false);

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

  mutable std::mutex mutex_;
  std::vector<TEntry> entries_;  // guarded by mutex_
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

// ---- Order-preserving encodings --------------------------------------------------------------
// Each value is written big-endian so that the bytes, compared with CompareBytes, sort in the
// order of the values.

inline constexpr size_t kInt16KeySize = 2;  // 16-bit integer, top bit inverted
inline constexpr size_t kInt32KeySize = 4;  // 32-bit integer, date, time; top bit inverted
inline constexpr size_t kInt64KeySize = 8;  // 64-bit integer and BCD; top bit inverted
inline constexpr size_t kWordKeySize = 2;   // boolean, word, field number; unchanged
inline constexpr size_t kFloatKeySize = 8;  // float, timestamp

void EncodeInt16Key(int16_t value, unsigned char* out);
void EncodeInt32Key(int32_t value, unsigned char* out);
void EncodeInt64Key(int64_t value, unsigned char* out);
void EncodeWordKey(uint16_t value, unsigned char* out);
// Not negative (0 and -0 alike): the bytes with the top bit set; negative: every byte inverted.
void EncodeFloatKey(double value, unsigned char* out);
// A BCD value as its signed count of ten-thousandths, encoded as a 64-bit integer.
void EncodeBcdKey(int64_t tenThousandths, unsigned char* out);

int16_t DecodeInt16Key(const unsigned char* in);
int32_t DecodeInt32Key(const unsigned char* in);
int64_t DecodeInt64Key(const unsigned char* in);
uint16_t DecodeWordKey(const unsigned char* in);
double DecodeFloatKey(const unsigned char* in);

// A number as a count of ten-thousandths, rounded to the nearest (halves away from zero).
int64_t TenThousandthsOf(double value);

// ---- Small helpers ---------------------------------------------------------------------------

// The text filled on the left with `fill` up to `minLength` characters.
std::string PadLeft(std::string_view text, size_t minLength, char fill);

// The words of a text split at blanks; a run of blanks is one separator and gives no empty word.
std::vector<std::string> SplitAtBlanks(std::string_view text);

// Length of the common prefix of two keys over at most n bytes, and never 255 or more.
size_t CommonPrefixLength(const unsigned char* a, const unsigned char* b, size_t n);

// Number of NUL bytes that end a key of `length` bytes.
size_t TrailingNulCount(const unsigned char* key, size_t length);

}  // namespace dorv
