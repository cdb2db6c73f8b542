// dorvbook-import: turns PDF documents into a DorvBook book folder (DIR/pdf and DIR/txt, one
// pair of files per page). This file only parses the command line and shows the progress.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <dorv/version.h>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tools/dorvbook-import/BookImport.h"

namespace {

constexpr int kBarWidth = 30;

// One line redrawn in place on a terminal: "[#####.....]  12/46 guide.pdf".
void DrawBar(const std::string& file, int done, int total) {
  const int filled = total > 0 ? done * kBarWidth / total : kBarWidth;
  std::cerr << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kBarWidth - filled), '.')
            << "] " << done << "/" << total << " " << file << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "dorvbook-import: split PDF documents into a book folder, one PDF and one Windows-1252 text "
      "per page, named <stem>-pNNNN.pdf and <stem>-pNNNN.txt"};
  std::vector<std::string> pdfs;
  std::string outDir;
  app.set_version_flag("-V,--version", std::string("dorvbook-import ") + DORV_VERSION_STRING);
  app.add_option("PDF", pdfs, "PDF documents to import")->required();
  app.add_option("--out", outDir, "Book folder to write (gets pdf/ and txt/ folders)")->required();
  CLI11_PARSE(app, argc, argv);

  // Two documents of one stem would write the same page names.
  std::set<std::string> stems;
  for (const std::string& pdf : pdfs) {
    if (!stems.insert(dorv::tools::PageStem(pdf)).second) {
      std::cerr << "dorvbook-import: " << pdf << ": its pages would be named like those of another "
                << "document given (" << dorv::tools::PageStem(pdf) << "-pNNNN); rename one of them\n";
      return 1;
    }
  }

  const bool terminal = isatty(STDERR_FILENO) != 0;
  int failures = 0;
  for (const std::string& pdf : pdfs) {
    bool drawn = false;
    try {
      dorv::tools::TPageProgress progress;
      if (terminal) {
        progress = [&](int done, int total) {
          DrawBar(pdf, done, total);
          drawn = true;
        };
      }
      const int pages = dorv::tools::ImportPdf(pdf, outDir, progress);
      if (drawn) std::cerr << "\n";
      std::cout << pdf << ": " << pages << (pages == 1 ? " page" : " pages") << "\n";
    } catch (const std::exception& e) {
      if (drawn) std::cerr << "\n";
      std::cerr << "dorvbook-import: " << e.what() << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
