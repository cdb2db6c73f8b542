// ICU's functions as the locale services use them, looked up in the system's ICU libraries the
// first time a text is converted, compared or case-mapped: a process that does none of it (most
// shell commands on tables without a language) does not load ICU at start. Safe from any thread.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

namespace dorv::icu {

struct TFunctions {
  decltype(&::u_toupper) toUpper = nullptr;
  decltype(&::u_tolower) toLower = nullptr;
  decltype(&::ucnv_open) converterOpen = nullptr;
  decltype(&::ucnv_toUChars) converterToUChars = nullptr;
  decltype(&::ucnv_close) converterClose = nullptr;
  decltype(&::uloc_getLocaleForLCID) localeForLcid = nullptr;
  decltype(&::uloc_getKeywordValue) keywordValue = nullptr;
  decltype(&::ucol_open) collatorOpen = nullptr;
  decltype(&::ucol_close) collatorClose = nullptr;
  decltype(&::ucol_getLocaleByType) collatorLocale = nullptr;
  decltype(&::ucol_setStrength) collatorSetStrength = nullptr;
  decltype(&::ucol_setAttribute) collatorSetAttribute = nullptr;
  decltype(&::ucol_strcoll) collatorCompare = nullptr;
};

// The functions, loaded once; std::runtime_error when the ICU libraries cannot be loaded.
const TFunctions& Functions();

}  // namespace dorv::icu
