// TServerMetrics counts what the host server sees of its traffic: answered requests by kind and
// status, the time searches take, open connections. Text() writes them, with whatever the module
// reports of itself, in the Prometheus text format for the metrics listener. Every member is
// safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::host {

// What a request was, for the requests counter.
enum class TRequestKind { kPage, kSearch, kFile, kOther };

class TServerMetrics {
 public:
  // Upper bounds of the search time histogram's buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 11> kSearchBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                            0.05,  0.1,    0.25,  0.5,  1,
                                                            2.5};

  void CountRequest(TRequestKind kind, unsigned status);
  void ObserveSearch(double seconds);
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }

  // The server's metrics, then `moduleText` (lines the module wrote, passed on as they are),
  // then the build information with `version`.
  std::string Text(std::string_view version, std::string_view moduleText) const;

 private:
  // Counters without a lock, so that counting costs a request next to nothing: one per kind
  // and status code (100 to 599; others count as 599), one per histogram bucket.
  static constexpr unsigned kFirstStatus = 100, kStatuses = 500, kKinds = 4;
  std::array<std::atomic<std::uint64_t>, kKinds * kStatuses> requests_{};
  std::array<std::atomic<std::uint64_t>, kSearchBuckets.size() + 1> searchBuckets_{};  // +Inf
  std::atomic<std::uint64_t> searchNanoseconds_{0};
  std::atomic<long> connections_{0};
};

// True when a module request is a search: it carries the search protocol's OPER field, in the
// query string or, when the query has no fields, in a form body.
bool IsSearchRequest(std::string_view query, std::string_view contentType, std::string_view body);

}  // namespace dorv::host
