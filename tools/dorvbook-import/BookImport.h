#pragma once
// Turns PDF documents into a DorvBook book folder: every page becomes a one-page PDF in
// DIR/pdf and its text, in Windows-1252, a text file of the same name in DIR/txt, so that a
// search hit on a text opens exactly its page. A document is imported whole or not at all: its
// pages are written to a staging folder inside DIR and moved into place only when all of them
// are done. A run of several documents (ImportBook) is staged as a whole in a folder beside DIR
// and moved in only at its end. Functions here keep no state; different documents may be
// imported from different threads into different folders.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::tools {

// A document that cannot be imported: unreadable, not a PDF, damaged, locked by a password, or a
// page that cannot be written. The message names the file and says why.
class EBookImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name part the pages of a document share: the file name without its last extension, with
// every character outside ASCII letters, digits, blank and `-_.,()+` replaced by `_` and runs of
// dots shortened to one (the page opens a PDF only by a plain name in its folder), cut so that
// the longest page name fits the book table's 100-character PDF name.
std::string PageStem(std::string_view pdfPath);

// "<stem>-pNNNN.<extension>" for the 1-based page number (at least four digits).
std::string PageFileName(std::string_view stem, int page, std::string_view extension);

// Called after each page with the pages done and the document's page count; once with 0 done
// before the first page.
using TPageProgress = std::function<void(int done, int total)>;

// What importing one document (or, summed, a run) wrote and what it had to give up.
struct TImportTally {
  int pages = 0;
  // Characters of the page texts without a Windows-1252 form, written as '?', and the pages
  // that hold them.
  int64_t lostCharacters = 0;
  int pagesWithLostCharacters = 0;
  // The document's permissions forbid extracting its text (its owner password allows opening).
  bool extractionForbidden = false;
  uintmax_t inputBytes = 0;
  uintmax_t pdfBytes = 0;
  uintmax_t textBytes = 0;

  void Add(const TImportTally& other);
};

// Imports one document into `outDir` (which is created with its pdf/ and txt/ folders when
// missing). Existing pages of the same names are replaced. Raises EBookImportError, leaving
// nothing of this document behind and the pages it would have replaced as they were.
TImportTally ImportPdf(const std::string& pdfPath, const std::string& outDir, const TPageProgress& progress = {});

// What a run tells its caller while it goes.
struct TBookImportEvents {
  std::function<void(const std::string& pdf, int done, int total)> progress;
  std::function<void(const std::string& pdf, const TImportTally&)> imported;
  std::function<void(const std::string& pdf, const std::string& message)> failed;
};

// What a run does when a document fails: end, writing nothing, or import the others and write
// those.
enum class TOnFailure { kWriteNothing, kKeepGoing };

struct TBookImportResult {
  TImportTally total;
  int documents = 0;                // imported
  std::vector<std::string> failed;  // the documents not imported, in the order given
  bool written = false;             // the book folder got the imported documents' pages
};

// Imports the documents into the book folder `outDir` as one run: the pages go to a staging
// folder beside it (same file system), named ".<name>.dorvbook-import-staging.<pid>", which is
// renamed to `outDir` when that does not exist yet, or whose files are moved into it otherwise
// (pages of the same names are replaced, other files stay). With kWriteNothing the first
// document that fails ends the run and nothing is written; with kKeepGoing the documents that
// import are written and the others named in the result. Staging folders of earlier runs of the same
// book folder that no longer run are removed first. Raises EBookImportError when the run itself
// cannot stage or move its files; nothing is written then either.
TBookImportResult ImportBook(const std::vector<std::string>& pdfs, const std::string& outDir, TOnFailure onFailure,
                             const TBookImportEvents& events = {});

}  // namespace dorv::tools
