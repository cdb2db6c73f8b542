// dorvbook-server: loads the DorvBook extension module and serves it over HTTP until SIGINT or
// SIGTERM, then lets requests in flight finish and terminates the module. SIGHUP reopens the
// log files, so that a rotated log is left alone.
#include <dorv/version.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/AccessLog.h"
#include "host/ExtensionModule.h"
#include "host/HttpServer.h"
#include "host/MetricsListener.h"
#include "host/ServerMetrics.h"
#include "host/ServerOptions.h"

using namespace dorv::host;

namespace {

// Waits up to `ms` milliseconds for one of the signals of `set`; the signal, or 0.
int WaitForSignal(const sigset_t& set, long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  int signal = sigtimedwait(&set, nullptr, &ts);
  return signal > 0 ? signal : 0;
}

// Points stderr at the end of `path`; false with errno set when it cannot be opened.
bool RedirectStderr(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  if (dup2(fd, STDERR_FILENO) < 0) {
    int reason = errno;
    close(fd);
    errno = reason;
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TServerOptions options;
  int exitCode = 0;
  if (!ParseServerOptions(argc, argv, &options, &exitCode)) return exitCode;

  // Signals are taken synchronously by this thread; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t signals = stopSignals;
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!options.errorLog.empty() && !RedirectStderr(options.errorLog)) {
    std::fprintf(stderr, "dorvbook-server: cannot open the error log %s: %s\n",
                 options.errorLog.c_str(), std::strerror(errno));
    return 1;
  }
  TAccessLog log;
  log.SetInstance(options.instance);
  if (!options.accessLog.empty() && !log.Open(options.accessLog, &error)) {
    std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
    return 1;
  }
  TExtensionModule module;
  if (!module.Load(options.module, &error)) {
    std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
    return 1;
  }
  THttpServer server(options, module, log.IsOpen() ? &log : nullptr);
  TServerMetrics metrics;
  std::unique_ptr<TMetricsListener> monitor;
  if (options.metricsPort >= 0) server.SetMetrics(&metrics);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
    module.Terminate(isapi::HSE_TERM_MUST_UNLOAD);
    return 1;
  }
  if (options.metricsPort >= 0) {
    monitor = std::make_unique<TMetricsListener>(
        [&] {
          std::string moduleText;
          module.Metrics(&moduleText);
          return metrics.Text(DORV_VERSION_STRING, moduleText);
        },
        [&] {
          std::string moduleText;
          return !server.Stopping() && module.Metrics(&moduleText);
        });
    if (!monitor->Start(options.metricsBind, options.metricsPort, &error)) {
      std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
      server.Shutdown(std::chrono::milliseconds(0), [] { return true; });
      module.Terminate(isapi::HSE_TERM_MUST_UNLOAD);
      return 1;
    }
  }
  std::string host =
      options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  std::string tag = options.instance.empty() ? "" : " as instance " + options.instance;
  std::printf("dorvbook-server: serving %s at %s://%s:%d%s/%s\n", module.Folder().c_str(),
              server.Tls() ? "https" : "http", host.c_str(), server.Port(), options.prefix.c_str(),
              tag.c_str());
  if (monitor) {
    std::string metricsHost = options.metricsBind.find(':') != std::string::npos
                                  ? "[" + options.metricsBind + "]"
                                  : options.metricsBind;
    std::printf("dorvbook-server: metrics at http://%s:%d/metrics\n", metricsHost.c_str(),
                monitor->Port());
  }
  std::fflush(stdout);

  for (;;) {
    int got = WaitForSignal(signals, 1000);
    if (got == SIGINT || got == SIGTERM) break;
    if (got != SIGHUP) continue;
    // logrotate has renamed the files (or wants them back): write on to fresh ones.
    if (!options.errorLog.empty() && !RedirectStderr(options.errorLog))
      std::fprintf(stderr, "dorvbook-server: cannot open the error log %s again: %s\n",
                   options.errorLog.c_str(), std::strerror(errno));
    if (log.IsOpen() && !log.Reopen(&error))
      std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
  }
  std::fprintf(stderr, "dorvbook-server: stopping\n");
  // A second signal cuts the wait for requests in flight short.
  server.Shutdown(std::chrono::seconds(options.shutdownTimeout),
                  [&] { return WaitForSignal(stopSignals, 0) != 0; });
  if (monitor) monitor->Stop();
  module.Terminate(isapi::HSE_TERM_MUST_UNLOAD);
  std::fprintf(stderr, "dorvbook-server: stopped\n");
  return 0;
}
