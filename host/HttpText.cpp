/*
 * Turns pieces of HTTP text into values and back, with no shared state beyond constant tables.
 * Small helpers for trimming, digit runs and case folding sit underneath, so ranges, dates, tag
 * lists, prefixes and extensions get the same rules for blanks and letters. The parsers report bad
 * input through their return value and write a range or time only once everything has been
 * checked. Dates and entity tags are produced here in the same form in which the matching
 * functions read them back.
 */
#include "host/HttpText.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace dorv::host {
namespace {

// ASCII only: header names and tokens are ASCII, and the locale-aware tolower costs a call per
// character on every request.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a run of decimal digits; false when empty, not all digits or overflowing.
bool ParseDecimal(std::string_view s, std::uint64_t* value) {
  if (s.empty()) return false;
  // from_chars takes no sign or leading blank for an unsigned type. It stops quietly at the first
  // non-digit, hence the end check: "12x" leaves 12 in *value but returns false.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && end == s.data() + s.size();
}

// Indexed by tm_mon, so January is 0. A fixed table keeps the names English whatever the process
// locale is.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, where Sunday is 0.
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (EqualsIgnoreCase(m, kMonths[i])) return i;
  return -1;
}

// tm_year counts from 1900, so 70 means 1970. Second 60 admits a leap second. The month is not
// tested because ParseHttpDate has already taken it from MonthIndex.
bool ValidTm(const std::tm& tm) {
  return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0 && tm.tm_hour <= 23 &&
         tm.tm_min >= 0 && tm.tm_min <= 59 && tm.tm_sec >= 0 && tm.tm_sec <= 60 && tm.tm_year >= 70;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Keeps a stack of segments that ".." pops: "/a/./b//../c" ends as a, c and gives "/a/c". When it
// returns false, out is left as it was.
bool NormaliseUrlPath(std::string_view decoded, std::string& out) {
  if (decoded.empty() || decoded.front() != '/') return false;
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  bool trailingSlash = false;
  // The bound is <= so that a path ending in '/' gets one more round with an empty last segment,
  // which sets trailingSlash.
  while (pos <= decoded.size()) {
    std::size_t end = decoded.find('/', pos);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view seg = decoded.substr(pos, end - pos);
    bool last = end == decoded.size();
    if (seg.empty() || seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (segments.empty()) return false;
      segments.pop_back();
      // A final ".." names a directory, so "/a/b/.." becomes "/a/".
      trailingSlash = last;
    } else {
      segments.push_back(seg);
      trailingSlash = false;
    }
    pos = end + 1;
  }
  // The segments are views into decoded, so out must not be the string that decoded points into.
  out.clear();
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty() || trailingSlash) out += '/';
  return true;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // Skips empty pieces: "/a//b/" gives a and b.
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// A prefix "/app/" is cut to "/app", which matches "/App/x" with rest "/x". A prefix of "/"
// becomes empty and matches any path starting with '/'. rest may be null.
bool MatchPrefix(std::string_view path, std::string_view prefix, std::string_view* rest) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (path.size() < prefix.size() || !EqualsIgnoreCase(path.substr(0, prefix.size()), prefix))
    return false;
  std::string_view tail = path.substr(prefix.size());
  // Without this check "/app" would also match "/application".
  if (!tail.empty() && tail.front() != '/') return false;
  if (rest) *rest = tail;
  return true;
}

// With size 1000, "bytes=-200" gives 800 to 999, "bytes=900-5000" is cut to 900 to 999, and
// "bytes=1000-" is unsatisfiable. *range is written only for kSatisfiable.
TRangeResult ParseRange(std::string_view header, std::uint64_t size, TByteRange* range) {
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualsIgnoreCase(header.substr(0, kUnit.size()), kUnit))
    return TRangeResult::kIgnore;
  std::string_view set = Trim(header.substr(kUnit.size()));
  if (set.find(',') != std::string_view::npos) return TRangeResult::kIgnore;
  std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return TRangeResult::kIgnore;
  std::string_view a = Trim(set.substr(0, dash));
  std::string_view b = Trim(set.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix range: the last b bytes.
    std::uint64_t suffix = 0;
    if (!ParseDecimal(b, &suffix)) return TRangeResult::kIgnore;
    if (suffix == 0 || size == 0) return TRangeResult::kUnsatisfiable;
    // A suffix longer than the content means all of it; the test also keeps the subtraction from
    // wrapping.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!ParseDecimal(a, &first)) return TRangeResult::kIgnore;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!ParseDecimal(b, &last) || last < first) return TRangeResult::kIgnore;
      if (size > 0 && last >= size) last = size - 1;
    }
    // Also catches every explicit start when size is 0, so the placeholder last of 0 never reaches
    // the caller.
    if (first >= size) return TRangeResult::kUnsatisfiable;
  }
  range->first = first;
  range->last = last;
  return TRangeResult::kSatisfiable;
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, std::time_t* t) {
  std::string s(Trim(text));
  std::tm tm{};
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  // used receives the count of characters read through %n, which sscanf leaves out of its return
  // value. Comparing it with the length rejects trailing text.
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  bool ok = false;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &h, &m,
                  &sec, zone, &used) == 8 &&
      static_cast<std::size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0) {
    ok = true;
  } else if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon,
                         &year, &h, &m, &sec, zone, &used) == 8 &&
             static_cast<std::size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT; two-digit years in the past 50 years.
    year += year < 70 ? 2000 : 1900;
    // The pivot is 70: 94 becomes 1994 and 06 becomes 2006.
    ok = true;
  } else if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &h, &m, &sec,
                         &year, &used) == 7 &&
             static_cast<std::size_t>(used) == s.size()) {
    ok = true;  // asctime: Sun Nov  6 08:49:37 1994
  }
  if (!ok) return false;
  int month = MonthIndex(mon);
  // The weekday is read but not compared with the date.
  if (month < 0 || year < 1970 || year > 9999) return false;
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  if (!ValidTm(tm)) return false;
  *t = timegm(&tm);
  return true;
}

// Both numbers are in hex: size 4096 and time 255 give "1000-ff" inside the quotes. A change to
// either one changes the tag.
std::string MakeEtag(std::uint64_t size, std::int64_t mtimeNanoseconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtimeNanoseconds));
  return buf;
}

// W/"a" against "a" matches when weak is true and fails when it is false, since strong comparison
// needs both tags unmarked. The quotes take part in the comparison.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = Trim(list);
  if (list == "*") return true;
  auto opaque = [](std::string_view tag, bool* isWeak) {
    *isWeak = tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/';
    if (*isWeak) tag.remove_prefix(2);
    return tag;
  };
  bool ownWeak = false;
  std::string_view own = opaque(etag, &ownWeak);
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    bool candWeak = false;
    std::string_view cand = opaque(Trim(list.substr(pos, end - pos)), &candWeak);
    if (cand == own && (weak || (!candWeak && !ownWeak))) return true;
    pos = end + 1;
  }
  return false;
}

// Only the text after the last dot counts, in any case. The returned view points at a string
// literal, so it stays valid.
std::string_view MediaTypeFor(std::string_view fileName) {
  struct TEntry {
    std::string_view ext, type;
  };
  static constexpr TEntry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"zip", "application/zip"},
      {"map", "application/json"},
  };
  std::size_t dot = fileName.rfind('.');
  std::size_t slash = fileName.rfind('/');
  // A dot before the last slash belongs to a directory name, as in "a.b/readme".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = fileName.substr(dot + 1);
  for (const TEntry& e : kTypes)
    if (EqualsIgnoreCase(ext, e.ext)) return e.type;
  return "application/octet-stream";
}

// Content-Length is the byte count of body, and reason, serverSoftware and body are inserted
// unchanged. The caller supplies now for the Date line.
std::string ClosingAnswer(unsigned status, std::string_view reason, std::string_view body,
                          std::string_view serverSoftware, std::time_t now) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
  answer += reason;
  answer += "\r\nDate: " + FormatHttpDate(now) + "\r\nServer: ";
  answer += serverSoftware;
  answer += "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace dorv::host
