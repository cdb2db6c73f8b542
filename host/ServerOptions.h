// Command-line settings of dorvbook-server. Every limit has a default that keeps one slow,
// stalled or oversized client from holding the server.
#pragma once

#include <cstdint>
#include <string>

#include "host/ForwardedFor.h"

namespace dorv::host {

struct TServerOptions {
  int port = 8080;
  std::string bind = "127.0.0.1";
  std::string module = "DorvBook.so";  // the installation folder is the module's folder
  std::string prefix = "/DorvGuide";   // URL prefix of the module
  unsigned threads = 4;                // I/O threads of the server
  unsigned maxConnections = 512;
  unsigned perAddressLimit = 64;
  std::uint64_t maxHeaderBytes = 32 * 1024;  // request line and headers
  std::uint64_t maxBodyBytes = 1024 * 1024;  // larger bodies get 413
  unsigned idleTimeout = 15;                 // seconds without any traffic on a connection
  unsigned requestTimeout = 30;              // seconds a client has to deliver a whole request
  unsigned shutdownTimeout = 10;             // seconds requests in flight get on SIGINT/SIGTERM
  std::string tlsCert;                       // PEM files; TLS is on when both are given
  std::string tlsKey;
  std::string accessLog;  // file to append one line per request to; "-" is stdout
  std::string errorLog;   // file the server's messages go to instead of stderr; empty: stderr
  // Monitoring listener (/metrics, /healthz); -1: none. Never the readers' port.
  int metricsPort = -1;
  std::string metricsBind = "127.0.0.1";
  // Tag of this server among several behind a balancer (letters and digits); empty: none.
  // The module's answers then set the cookie that routes a reader back here.
  std::string instance;
  // Peers whose X-Forwarded-For the access log and CLIENT_GROUP believe and that the
  // per-address limit spares.
  TTrustedProxies trustedProxies;
};

// Parses the command line. Returns true to run; otherwise false with *exitCode set
// (0 after --help, 2 after a message about bad input).
bool ParseServerOptions(int argc, char** argv, TServerOptions* options, int* exitCode);

}  // namespace dorv::host
