/*
 * Resolves the ICU entry points at run time and hands them out as one table of typed pointers. The
 * first call to Functions() looks up each symbol in the common or the i18n library, and a single
 * missing symbol makes the whole table unusable.
 */
#include "platform/locale/IcuLibrary.h"

#include <unicode/uvernum.h>

#include <stdexcept>
#include <string>

#include "platform/os/OsLibrary.h"

// ICU renames its functions by version (ucol_open is ucol_open_72): the names to look up are the
// renamed ones, as the headers spell them.
#define DORV_ICU_TEXT(x) #x
// The extra level makes the preprocessor expand x before it is quoted; using DORV_ICU_TEXT
// directly would give the plain name without the version suffix.
#define DORV_ICU_NAME(x) DORV_ICU_TEXT(x)

namespace dorv::icu {
namespace {

constexpr const char* kCommonLibrary = "libicuuc.so." DORV_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* kI18nLibrary = "libicui18n.so." DORV_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

template <typename F>
void Load(F& function, const char* library, const char* name, bool& ok) {
  function = reinterpret_cast<F>(os::LibrarySymbol(library, name));
  // Once false, ok stays false, whatever later lookups find.
  ok = ok && function != nullptr;
}

TFunctions LoadAll(bool& ok) {
  TFunctions f;
  ok = true;
  Load(f.toUpper, kCommonLibrary, DORV_ICU_NAME(u_toupper), ok);
  Load(f.toLower, kCommonLibrary, DORV_ICU_NAME(u_tolower), ok);
  Load(f.converterOpen, kCommonLibrary, DORV_ICU_NAME(ucnv_open), ok);
  Load(f.converterToUChars, kCommonLibrary, DORV_ICU_NAME(ucnv_toUChars), ok);
  Load(f.converterClose, kCommonLibrary, DORV_ICU_NAME(ucnv_close), ok);
  Load(f.localeForLcid, kCommonLibrary, DORV_ICU_NAME(uloc_getLocaleForLCID), ok);
  Load(f.keywordValue, kCommonLibrary, DORV_ICU_NAME(uloc_getKeywordValue), ok);
  Load(f.collatorOpen, kI18nLibrary, DORV_ICU_NAME(ucol_open), ok);
  Load(f.collatorClose, kI18nLibrary, DORV_ICU_NAME(ucol_close), ok);
  Load(f.collatorLocale, kI18nLibrary, DORV_ICU_NAME(ucol_getLocaleByType), ok);
  Load(f.collatorSetStrength, kI18nLibrary, DORV_ICU_NAME(ucol_setStrength), ok);
  Load(f.collatorSetAttribute, kI18nLibrary, DORV_ICU_NAME(ucol_setAttribute), ok);
  Load(f.collatorCompare, kI18nLibrary, DORV_ICU_NAME(ucol_strcoll), ok);
  return f;
}

}  // namespace

const TFunctions& Functions() {
  // Set by LoadAll while the table below is initialised, so it must be declared first. A load that
  // leaves it false is not repeated, and later calls throw too.
  static bool ok = false;
  static const TFunctions functions = LoadAll(ok);
  if (!ok) throw std::runtime_error(std::string("ICU cannot be loaded (") + kCommonLibrary + ", " + kI18nLibrary + ")");
  return functions;
}

}  // namespace dorv::icu
