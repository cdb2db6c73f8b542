// dorvbook-server: loads the DorvBook extension module and serves it over HTTP until SIGINT or
// SIGTERM, then lets requests in flight finish and terminates the module.
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "host/AccessLog.h"
#include "host/ExtensionModule.h"
#include "host/HttpServer.h"
#include "host/ServerOptions.h"

using namespace dorv::host;

namespace {

// Waits up to `ms` milliseconds for SIGINT or SIGTERM; true when one arrived.
bool WaitForSignal(const sigset_t& set, long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  return sigtimedwait(&set, nullptr, &ts) > 0;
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
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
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
  if (!server.Start(&error)) {
    std::fprintf(stderr, "dorvbook-server: %s\n", error.c_str());
    module.Terminate(isapi::HSE_TERM_MUST_UNLOAD);
    return 1;
  }
  std::string host =
      options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  std::string tag = options.instance.empty() ? "" : " as instance " + options.instance;
  std::printf("dorvbook-server: serving %s at %s://%s:%d%s/%s\n", module.Folder().c_str(),
              server.Tls() ? "https" : "http", host.c_str(), server.Port(), options.prefix.c_str(),
              tag.c_str());
  std::fflush(stdout);

  while (!WaitForSignal(stopSignals, 1000)) {
  }
  std::fprintf(stderr, "dorvbook-server: stopping\n");
  // A second signal cuts the wait for requests in flight short.
  server.Shutdown(std::chrono::seconds(options.shutdownTimeout),
                  [&] { return WaitForSignal(stopSignals, 0); });
  module.Terminate(isapi::HSE_TERM_MUST_UNLOAD);
  std::fprintf(stderr, "dorvbook-server: stopped\n");
  return 0;
}
