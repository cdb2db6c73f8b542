/*
 * Turns the command line into a TServerOptions whose fields hold the defaults on entry. CLI11
 * writes most values straight into the fields and checks ranges and file existence while parsing.
 * Sizes and proxy addresses are first collected as text, then converted in a second pass that also
 * checks rules spanning several options. The first failure ends the work with a message and an
 * exit code, and may leave the options partly changed, so they are usable only after a true
 * result.
 */
#include "host/ServerOptions.h"

#include <CLI/CLI.hpp>
#include <dorv/version.h>
#include <charconv>
#include <cstdio>
#include <vector>

namespace dorv::host {
namespace {

// Reads a byte count with an optional K, M or G suffix (powers of 1024).
bool ParseSize(const std::string& text, std::uint64_t* value) {
  std::uint64_t n = 0;
  // from_chars takes no sign or leading space for an unsigned value, so "-1" fails here, as do
  // digits too large for 64 bits. It stops at the first non-digit: "32K" gives n = 32 with end at
  // the "K".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return false;
  // The whole rest must be one known letter, so "10MB" and "10 M" are refused.
  std::string suffix(end, text.data() + text.size());
  std::uint64_t scale = 1;
  if (suffix.empty())
    scale = 1;
  else if (suffix == "k" || suffix == "K")
    scale = 1024;
  else if (suffix == "m" || suffix == "M")
    scale = 1024 * 1024;
  else if (suffix == "g" || suffix == "G")
    scale = 1024ull * 1024 * 1024;
  else
    return false;
  // Dividing the limit avoids an overflow in the test itself. With G the largest accepted count is
  // 17179869183; one more would wrap to 0 in the product.
  if (n > UINT64_MAX / scale) return false;
  *value = n * scale;
  return true;
}

bool IsInstanceTag(const std::string& tag) {
  if (tag.empty()) return false;
  for (char c : tag) {
    // Plain ASCII ranges keep the result independent of the locale and refuse bytes of UTF-8
    // letters.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ParseServerOptions(int argc, char** argv, TServerOptions* o, int* exitCode) {
  CLI::App app{"dorvbook-server: web server for the DorvBook extension module"};
  // Set before the first add_option because options take over these defaults when they are
  // created. The help then shows the values the fields hold at that point.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("-V,--version", std::string("dorvbook-server ") + DORV_VERSION_STRING);
  // Sizes go through strings so that suffixes can be accepted. They start as the default in plain
  // digits, such as "32768", so an option left out passes through ParseSize as well.
  std::string headerSize = std::to_string(o->maxHeaderBytes);
  std::string bodySize = std::to_string(o->maxBodyBytes);
  app.add_option("--port", o->port, "TCP port to listen on (0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--bind", o->bind, "numeric address to listen on");
  app.add_option("--module", o->module, "extension module; its folder is the installation");
  app.add_option("--prefix", o->prefix, "URL prefix of the module");
  app.add_option("--threads", o->threads, "I/O threads")->check(CLI::Range(1, 256));
  app.add_option("--max-connections", o->maxConnections, "connections served at once")
      ->check(CLI::Range(1, 100000));
  app.add_option("--per-address-limit", o->perAddressLimit,
                 "connections per client address, over it a 503 answer (0: no limit; loopback "
                 "and trusted proxies are not limited)");
  app.add_option("--max-header-size", headerSize,
                 "bytes for the request line and headers (K/M suffix)");
  app.add_option("--max-body", bodySize, "largest request body in bytes (K/M/G suffix)");
  app.add_option("--idle-timeout", o->idleTimeout, "seconds of silence before a connection closes")
      ->check(CLI::Range(1, 86400));
  app.add_option("--request-timeout", o->requestTimeout,
                 "seconds a client has to send a whole request, counted from the connection or the "
                 "previous answer")
      ->check(CLI::Range(1, 86400));
  app.add_option("--shutdown-timeout", o->shutdownTimeout,
                 "seconds requests in flight get to finish on shutdown");
  app.add_option("--tls-cert", o->tlsCert, "PEM certificate file (enables TLS with --tls-key)")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-key", o->tlsKey, "PEM private key file")->check(CLI::ExistingFile);
  app.add_option("--access-log", o->accessLog,
                 "append one line per request to this file (- for stdout)");
  app.add_option("--error-log", o->errorLog,
                 "write the server's messages to this file instead of stderr (SIGHUP reopens it "
                 "and the access log)");
  // The range applies to values from the command line, so -1 remains only when the option is
  // absent. The empty default text keeps that marker out of the help.
  app.add_option("--metrics-port", o->metricsPort,
                 "port of the monitoring listener: /metrics (Prometheus text) and /healthz (0 "
                 "picks a free one; default: none)")
      ->check(CLI::Range(0, 65535))
      ->default_str("");
  app.add_option("--metrics-bind", o->metricsBind,
                 "numeric address of the monitoring listener");
  app.add_option("--instance", o->instance,
                 "tag of this server behind a balancer (letters and digits); its answers set "
                 "the DorvNode cookie");
  // Kept as text until parsing is over, so that a bad entry is reported through fail with its own
  // text. Without allow_extra_args(false), one --trusted-proxy would also take the arguments after
  // it as values.
  std::vector<std::string> proxies;
  app.add_option("--trusted-proxy", proxies,
                 "address or CIDR range of a proxy (repeatable): the access log and the module's "
                 "CLIENT_GROUP believe its X-Forwarded-For, and the per-address limit does not "
                 "apply to it")
      ->allow_extra_args(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    *exitCode = app.exit(e);
    return false;
  }
  // Returns false so that a check can report, set the exit code and leave in one statement.
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "dorvbook-server: %s\n", message.c_str());
    *exitCode = 2;
    return false;
  };
  // Both ends are included: "4K" is 4096 and "64M" is 67108864. ParseSize must run first, since
  // the comparisons read the value it stores.
  if (!ParseSize(headerSize, &o->maxHeaderBytes) || o->maxHeaderBytes < 4096 ||
      o->maxHeaderBytes > 64 * 1024 * 1024)
    return fail("--max-header-size must be a size from 4K to 64M");
  // The largest accepted value is 4294967295, so "4095M" passes and "4G" does not.
  if (!ParseSize(bodySize, &o->maxBodyBytes) || o->maxBodyBytes > 0xFFFFFFFFull)
    return fail("--max-body must be a size below 4G");
  // True when exactly one of the two is given; both or neither is fine.
  if (o->tlsCert.empty() != o->tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  // Trailing slashes are dropped next, "/guide//" becoming "/guide". The loop keeps the last
  // character, so "//" ends as "/" and the check after it refuses that.
  if (o->prefix.empty() || o->prefix.front() != '/') return fail("--prefix must start with '/'");
  while (o->prefix.size() > 1 && o->prefix.back() == '/') o->prefix.pop_back();
  if (o->prefix == "/") return fail("--prefix must name a folder below '/'");
  // count tells a given address from the default one, which is never empty.
  if (app.count("--metrics-bind") > 0 && o->metricsPort < 0)
    return fail("--metrics-bind needs --metrics-port");
  // Two zeros are allowed, as each then asks for a free port of its own.
  if (o->metricsPort > 0 && o->metricsPort == o->port)
    return fail("--metrics-port must differ from --port: metrics are never served to readers");
  // An empty tag means none only as the default; given explicitly it is refused.
  if (app.count("--instance") > 0 && !IsInstanceTag(o->instance))
    return fail("--instance must be letters and digits only");
  for (const std::string& p : proxies)
    if (!o->trustedProxies.Add(p))
      return fail("--trusted-proxy " + p + " is not a numeric address or CIDR range");
  return true;
}

}  // namespace dorv::host
