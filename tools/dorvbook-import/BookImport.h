#pragma once
// Turns PDF documents into a DorvBook book folder: every page becomes a one-page PDF in
// DIR/pdf and its text, in Windows-1252, a text file of the same name in DIR/txt, so that a
// search hit on a text opens exactly its page. A document is imported whole or not at all: its
// pages are written to a staging folder inside DIR and moved into place only when all of them
// are done. Functions here keep no state; different documents may be imported from different
// threads into different folders.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Called after each page with the pages done and the document's page count.
using TPageProgress = std::function<void(int done, int total)>;

// Imports one document into `outDir` (which is created with its pdf/ and txt/ folders when
// missing) and returns its page count. Existing pages of the same names are replaced. Raises
// EBookImportError, leaving nothing of this document behind.
int ImportPdf(const std::string& pdfPath, const std::string& outDir, const TPageProgress& progress = {});

}  // namespace dorv::tools
