// dorvbook-import: turns PDF documents into a DorvBook book folder (DIR/pdf and DIR/txt, one
// pair of files per page). This file only parses the command line and prints.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <dorv/version.h>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tools/dorvbook-import/BookImport.h"
#include "tools/dorvbook-import/ImportReport.h"

// Exits with 0 only when the book was written and no document failed; a partly successful
// --keep-going run also ends with 1. Results go to standard output, progress and problems to
// standard error.
int main(int argc, char** argv) {
  CLI::App app{
      "dorvbook-import: split PDF documents into a book folder, one PDF and one Windows-1252 text "
      "per page, named <stem>-pNNNN.pdf and <stem>-pNNNN.txt. The run is staged beside the book "
      "folder and written only when every document imports"};
  std::vector<std::string> pdfs;
  std::string outDir;
  bool keepGoing = false;
  app.set_version_flag("-V,--version", std::string("dorvbook-import ") + DORV_VERSION_STRING);
  app.add_option("PDF", pdfs, "PDF documents to import")->required();
  app.add_option("--out", outDir, "Book folder to write (gets pdf/ and txt/ folders)")->required();
  app.add_flag("--keep-going", keepGoing,
               "Write the documents that import even when others fail (the failed ones are named)");
  // The macro returns from main itself on a bad command line and for --help or --version, so the
  // code below sees complete options.
  CLI11_PARSE(app, argc, argv);

  // Two documents of one stem would write the same page names.
  std::set<std::string> stems;
  for (const std::string& pdf : pdfs) {
    // Compares stems, not paths: a/guide.pdf and b/guide.pdf clash. Checking before ImportBook
    // means a clash is reported before any page is staged.
    if (!stems.insert(dorv::tools::PageStem(pdf)).second) {
      std::cerr << "dorvbook-import: " << pdf << ": its pages would be named like those of another "
                << "document given (" << dorv::tools::PageStem(pdf) << "-pNNNN); rename one of them\n";
      return 1;
    }
  }

  // The test is on standard error because the bar is drawn there; redirecting standard output
  // keeps the bar.
  dorv::tools::TProgressPrinter progress(std::cerr, isatty(STDERR_FILENO) != 0);
  dorv::tools::TBookImportEvents events;
  events.progress = [&](const std::string& pdf, int done, int total) { progress.Page(pdf, done, total); };
  events.imported = [&](const std::string& pdf, const dorv::tools::TImportTally& tally) {
    progress.EndLine();
    // The flush puts this line out before the document's warnings, which go to the other stream.
    std::cout << pdf << ": " << tally.pages << (tally.pages == 1 ? " page" : " pages") << std::endl;
    std::cerr << dorv::tools::DocumentWarnings(pdf, tally);
  };
  // The path is ignored because the message already names the file.
  events.failed = [&](const std::string&, const std::string& message) {
    progress.EndLine();
    std::cerr << "dorvbook-import: " << message << "\n";
  };

  dorv::tools::TBookImportResult result;
  try {
    result = dorv::tools::ImportBook(
        pdfs, outDir, keepGoing ? dorv::tools::TOnFailure::kKeepGoing : dorv::tools::TOnFailure::kWriteNothing, events);
  } catch (const std::exception& e) {
    progress.EndLine();
    std::cerr << "dorvbook-import: " << e.what() << "\n";
    return 1;
  }
  if (!result.written) {
    std::cerr << "dorvbook-import: nothing written to " << outDir;
    // The hint appears only where the flag could help: with a single document there are no others
    // to write.
    if (!keepGoing && !result.failed.empty() && pdfs.size() > 1)
      std::cerr << " (--keep-going writes the documents that import)";
    std::cerr << "\n";
    return 1;
  }
  std::cout << dorv::tools::RunSummary(outDir, result);
  // Reached with failures only after the others were written, so the summary comes first and then
  // the list of what is missing.
  if (!result.failed.empty()) {
    std::cerr << "dorvbook-import: not imported:";
    for (const std::string& pdf : result.failed) std::cerr << " " << pdf;
    std::cerr << "\n";
    return 1;
  }
  return 0;
}
