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
  while (pos <= fields.size()) {
    std::size_t end = fields.find('&', pos);
    if (end == std::string_view::npos) end = fields.size();
    std::string_view field = fields.substr(pos, end - pos);
    if (EqualsIgnoreCase(field.substr(0, field.find('=')), name)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

bool IsSearchRequest(std::string_view query, std::string_view contentType, std::string_view body) {
  if (!query.empty()) return HasField(query, "OPER");
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return EqualsIgnoreCase(type, "application/x-www-form-urlencoded") && HasField(body, "OPER");
}

void TServerMetrics::CountRequest(TRequestKind kind, unsigned status) {
  std::lock_guard lock(mutex_);
  ++requests_[{kind, status}];
}

void TServerMetrics::ObserveSearch(double seconds) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kSearchBuckets.size(); ++i) {
    if (seconds <= kSearchBuckets[i]) {
      ++searchBuckets_[i];
      break;
    }
  }
  ++searchCount_;
  searchSum_ += seconds;
}

std::string TServerMetrics::Text(std::string_view version, std::string_view moduleText) const {
  std::string out;
  out += "# HELP dorvbook_requests_total Requests answered, by kind and status.\n";
  out += "# TYPE dorvbook_requests_total counter\n";
  std::lock_guard lock(mutex_);
  for (const auto& [key, count] : requests_) {
    out += "dorvbook_requests_total{kind=\"";
    out += KindName(key.first);
    out += "\",status=\"" + std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP dorvbook_search_seconds Time from a search request to its answer.\n";
  out += "# TYPE dorvbook_search_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kSearchBuckets.size(); ++i) {
    cumulative += searchBuckets_[i];
    out += "dorvbook_search_seconds_bucket{le=\"" + Number(kSearchBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "dorvbook_search_seconds_bucket{le=\"+Inf\"} " + std::to_string(searchCount_) + "\n";
  out += "dorvbook_search_seconds_sum " + Number(searchSum_) + "\n";
  out += "dorvbook_search_seconds_count " + std::to_string(searchCount_) + "\n";
  out += "# HELP dorvbook_connections_open Client connections open now.\n";
  out += "# TYPE dorvbook_connections_open gauge\n";
  out += "dorvbook_connections_open " +
         std::to_string(connections_.load(std::memory_order_relaxed)) + "\n";
  out += moduleText;
  if (!moduleText.empty() && moduleText.back() != '\n') out += '\n';
  out += "# HELP dorvbook_build_info The server's version.\n";
  out += "# TYPE dorvbook_build_info gauge\n";
  out += "dorvbook_build_info{version=\"" + std::string(version) + "\"} 1\n";
  return out;
}

}  // namespace dorv::host
