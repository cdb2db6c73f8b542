// TMetricsListener answers monitoring requests on an address and port of their own, apart
// from the readers' port: GET /metrics gives the metrics text, GET /healthz gives 200 "ok"
// while the server serves and 503 otherwise. It runs one libmicrohttpd thread of its own;
// Start and Stop are called from the main thread, the callbacks run on the listener's thread.
#pragma once

#include <functional>
#include <string>

struct MHD_Daemon;

namespace dorv::host {

class TMetricsListener {
 public:
  using TTextFunction = std::function<std::string()>;
  using THealthFunction = std::function<bool()>;

  TMetricsListener(TTextFunction metrics, THealthFunction healthy);
  TMetricsListener(const TMetricsListener&) = delete;
  TMetricsListener& operator=(const TMetricsListener&) = delete;
  ~TMetricsListener();

  // Listens on the numeric address `bind` and `port` (0 picks a free one).
  bool Start(const std::string& bind, int port, std::string* error);
  void Stop();
  int Port() const { return port_; }

 private:
  friend struct TMetricsCallbacks;

  TTextFunction metrics_;
  THealthFunction healthy_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace dorv::host
