/*
 * Recognises search requests by their fields, counts answers and search times, and renders the
 * totals as metrics text. The counters are updated with relaxed atomic additions, so threads can
 * count at the same time without a lock. Text loads them one by one, so a scrape under load is no
 * exact snapshot across counters.
 */
#include "host/ServerMetrics.h"

#include <cstdio>

#include "host/HttpText.h"

namespace dorv::host {
namespace {

const char* KindName(TRequestKind kind) {
  switch (kind) {
    case TRequestKind::kPage:
      return "page";
    case TRequestKind::kSearch:
      return "search";
    case TRequestKind::kFile:
      return "file";
    case TRequestKind::kOther:
      break;
  }
  return "other";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// True when the &-separated fields hold one named `name` (ignoring case, as the module's field
// lists do), with or without a value.
bool HasField(std::string_view fields, std::string_view name) {
  std::size_t pos = 0;
  // The comparison includes the end, so the last field is examined too. For "a=1&OPER" the fields
  // end at 3 and 8, then pos is 9 and the loop stops.
  while (pos <= fields.size()) {
    std::size_t end = fields.find('&', pos);
    if (end == std::string_view::npos) end = fields.size();
    std::string_view field = fields.substr(pos, end - pos);
    // Without '=' find gives npos and the whole field is taken as the name.
    if (EqualsIgnoreCase(field.substr(0, field.find('=')), name)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

bool IsSearchRequest(std::string_view query, std::string_view contentType, std::string_view body) {
  // A non-empty query decides alone: with x=1 in the query, an OPER in the body does not make a
  // search.
  if (!query.empty()) return HasField(query, "OPER");
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return EqualsIgnoreCase(type, "application/x-www-form-urlencoded") && HasField(body, "OPER");
}

void TServerMetrics::CountRequest(TRequestKind kind, unsigned status) {
  // Statuses outside the table share its last slot, which keeps the index below within the kind's
  // row.
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses)
    status = kFirstStatus + kStatuses - 1;
  // The table is flat, one row of kStatuses per kind; Text must use the same index formula.
  requests_[static_cast<unsigned>(kind) * kStatuses + (status - kFirstStatus)].fetch_add(
      1, std::memory_order_relaxed);
}

void TServerMetrics::ObserveSearch(double seconds) {
  // Needs ascending bounds. A time equal to a bound stays in that bucket, as the "le" label
  // promises, and one above all bounds lands in the extra last slot.
  std::size_t i = 0;
  while (i < kSearchBuckets.size() && seconds > kSearchBuckets[i]) ++i;
  searchBuckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole nanoseconds so that an integer addition suffices: 0.25 seconds adds 250000000.
  searchNanoseconds_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9),
                               std::memory_order_relaxed);
}

std::string TServerMetrics::Text(std::string_view version, std::string_view moduleText) const {
  std::string out;
  out += "# HELP dorvbook_requests_total Requests answered, by kind and status.\n";
  out += "# TYPE dorvbook_requests_total counter\n";
  for (unsigned kind = 0; kind < kKinds; ++kind) {
    for (unsigned i = 0; i < kStatuses; ++i) {
      std::uint64_t count = requests_[kind * kStatuses + i].load(std::memory_order_relaxed);
      // Combinations that have not occurred are left out, which keeps the text short.
      if (count == 0) continue;
      out += "dorvbook_requests_total{kind=\"";
      out += KindName(static_cast<TRequestKind>(kind));
      out += "\",status=\"" + std::to_string(kFirstStatus + i) + "\"} " + std::to_string(count) +
             "\n";
    }
  }
  out += "# HELP dorvbook_search_seconds Time from a search request to its answer.\n";
  out += "# TYPE dorvbook_search_seconds histogram\n";
  // Read once: a search counted meanwhile shows in the next scrape, and the buckets stay
  // cumulative.
  std::uint64_t cumulative = 0;
  // Each slot holds only its own searches, while the format wants running totals: slots of 3, 2
  // and 1 are written as 3, 5 and 6.
  for (std::size_t i = 0; i <= kSearchBuckets.size(); ++i) {
    cumulative += searchBuckets_[i].load(std::memory_order_relaxed);
    const std::string bound = i < kSearchBuckets.size() ? Number(kSearchBuckets[i]) : "+Inf";
    out += "dorvbook_search_seconds_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) +
           "\n";
  }
  out += "dorvbook_search_seconds_sum " +
         Number(static_cast<double>(searchNanoseconds_.load(std::memory_order_relaxed)) / 1e9) +
         "\n";
  // Taken from the running total, so it equals the +Inf bucket even while searches are being
  // counted.
  out += "dorvbook_search_seconds_count " + std::to_string(cumulative) + "\n";
  out += "# HELP dorvbook_connections_open Client connections open now.\n";
  out += "# TYPE dorvbook_connections_open gauge\n";
  out += "dorvbook_connections_open " +
         std::to_string(connections_.load(std::memory_order_relaxed)) + "\n";
  out += moduleText;
  // The next metric must begin on a line of its own.
  if (!moduleText.empty() && moduleText.back() != '\n') out += '\n';
  out += "# HELP dorvbook_build_info The server's version.\n";
  out += "# TYPE dorvbook_build_info gauge\n";
  out += "dorvbook_build_info{version=\"" + std::string(version) + "\"} 1\n";
  return out;
}

}  // namespace dorv::host
