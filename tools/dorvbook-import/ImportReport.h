#pragma once
// What the import tool prints while and after it runs: the progress of each document, the
// warnings of a document and the summary of a run.

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/dorvbook-import/BookImport.h"

namespace dorv::tools {

// The progress of one document after another. On a terminal a bar redrawn in place after every
// page ("[#####.....]  12/46 guide.pdf"); elsewhere a line each time another tenth of the
// document's pages is done ("guide.pdf: 30% (14/46 pages)"), so that a log shows a large
// document moving without a line per page.
class TProgressPrinter {
 public:
  TProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void Page(const std::string& file, int done, int total);
  // Ends the bar's line, if one is drawn, before something else is printed.
  void EndLine();

 private:
  std::ostream& out_;
  bool terminal_;
  bool drawn_ = false;
  std::string file_;
  int tenths_ = 0;
};

// "812 bytes", "43.2 KB", "2.54 MB", "1.03 GB" (decimal units).
std::string FormatBytes(uintmax_t bytes);

// The warnings for one imported document, each a line beginning "dorvbook-import: warning: ".
std::string DocumentWarnings(const std::string& pdf, const TImportTally& tally);

// "BOOK: 2 documents, 46 pages; 2.54 MB of page PDFs and 64.9 KB of texts from 436 KB of PDF
// (6.0 times its size)".
std::string RunSummary(const std::string& outDir, const TBookImportResult& result);

}  // namespace dorv::tools
