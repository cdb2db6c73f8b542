// Admission bench: the DorvBook framework in process, fed page loads from many clients until its
// session caps hold, on a generated book of about 5.5 MB. Prints, per mode (a book per session
// under MaxBookMemory, the shared book under MaxSessions), the answers per status, the sessions
// live at the cap, the book memory they report and the resident memory per live session.
// Usage: admission_bench [pages] [page loads] [MaxBookMemory] [MaxSessions of the shared mode]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/web/Server.h"
#include "platform/web/ServerController.h"
#include "platform/web/WebRequest.h"

namespace fs = std::filesystem;

namespace {

// About 1,900 bytes of words a page.
void WriteBook(const std::string& root, int pages) {
  static const char* const kWords[] = {"the",   "harbour", "town", "road",  "walk",  "church",
                                       "market", "bridge", "river", "hill", "castle", "garden",
                                       "museum", "street", "boat",  "beach", "tower", "station"};
  fs::create_directories(root + "/files/book/txt");
  std::mt19937 rng(7);
  for (int p = 0; p < pages; ++p) {
    std::string text;
    while (text.size() < 1900) {
      text += kWords[rng() % std::size(kWords)];
      text += (text.size() % 80 < 8) ? ".\n" : " ";
    }
    char name[32];
    std::snprintf(name, sizeof name, "p%05d.txt", p);
    std::ofstream(root + "/files/book/txt/" + name, std::ios::binary) << text;
  }
  fs::create_directories(root + "/Templates");
  std::ofstream(root + "/Templates/WebMainForm.html")
      << "<!DOCTYPE html><html><head><title>t</title></head><body><form "
         "action=\"{%FormAction%}\"></form></body></html>";
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One mode in a process of its own, so each starts from the same memory.
void RunMode(const std::string& root, const char* name, const std::string& settings, int loads) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child != 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return;
  }
  std::ofstream(root + "/DorvBook.ini") << "[Installation]\nCacheDir=" << root
                                        << "/cache\nNewSessionsPerClient=0\n"
                                           "MaxSessionsPerClient=0\n"
                                        << settings;
  dorv::TWebServer server(dorv::CreateServerController(), root + "/", {});
  const std::size_t before = ResidentBytes();
  std::map<int, int> statuses;
  for (int i = 0; i < loads; ++i) {
    dorv::TWebRequest request;
    request.ScriptName = "/DorvGuide";
    request.PathInfo = "/";
    request.ClientGroup = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    dorv::TWebResponse response;
    server.Dispatch(request, response);
    ++statuses[response.StatusCode];
  }
  const std::size_t live = server.Sessions().Count();
  const double resident = double(ResidentBytes() - before);
  std::string figures;
  for (auto [status, count] : statuses) {
    figures += (figures.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(status);
  }
  std::printf("| %s | %d loads: %s | %zu | %.1f MB | %.2f MB | %.2f MB |\n", name, loads,
              figures.c_str(), live, server.Sessions().Memory() / 1e6, resident / 1e6,
              resident / 1e6 / double(live ? live : 1));
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 2900;
  const int loads = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::string maxBookMemory = argc > 3 ? argv[3] : "512M";
  const std::string sharedCap = argc > 4 ? argv[4] : "1000";
  char tmpl[] = "/tmp/dorv-admission-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  WriteBook(root, pages);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(root + "/files/book/txt")) bytes += e.file_size();
  std::printf("book: %d pages, %.1f MB of text\n\n", pages, bytes / 1e6);
  std::printf("| mode | answers | live sessions | book memory reported | resident growth | "
              "resident per live session |\n|---|---|---|---|---|---|\n");
  RunMode(root, ("own book, MaxBookMemory=" + maxBookMemory).c_str(),
          "MaxBookMemory=" + maxBookMemory + "\n", loads);
  RunMode(root, ("shared book, MaxSessions=" + sharedCap).c_str(),
          "MaxSessions=" + sharedCap + "\n[book]\nshared=true\n", std::max(loads, 3 * std::atoi(sharedCap.c_str()) / 2));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
