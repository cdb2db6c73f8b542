/*
 * Turns the importer's counts into what the user reads: a progress display written straight to a
 * stream, and strings for sizes, warnings and the closing summary, which the caller prints where
 * it likes. Only the progress printer keeps state between calls: the current file, the last tenth
 * reported and whether a bar stands on an unfinished line. The string functions depend on their
 * arguments alone.
 */
#include "tools/dorvbook-import/ImportReport.h"

#include <cstdio>
#include <iterator>

namespace dorv::tools {

namespace {

constexpr int kBarWidth = 30;

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void TProgressPrinter::Page(const std::string& file, int done, int total) {
  if (file != file_) {
    EndLine();
    file_ = file;
    tenths_ = 0;
  }
  if (terminal_) {
    // Integer division rounds down, so the bar is full only at the last page: 12 of 46 pages gives
    // 360 / 46 = 7 marks. A total of zero draws a full bar instead of dividing by it.
    const int filled = total > 0 ? done * kBarWidth / total : kBarWidth;
    out_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kBarWidth - filled), '.') << "] "
         << done << "/" << total << " " << file << std::flush;
    drawn_ = true;
    return;
  }
  if (total <= 0 || done <= 0) return;
  // For 14 of 46 pages this is 140 / 46 = 3, printed as 30%. A short document skips tenths: 3
  // pages report 33%, 66% and 100%.
  const int tenths = int(int64_t(done) * 10 / total);
  if (tenths <= tenths_) return;
  tenths_ = tenths;
  out_ << file << ": " << int64_t(done) * 100 / total << "% (" << done << "/" << total << " pages)\n"
       << std::flush;
}

void TProgressPrinter::EndLine() {
  if (drawn_) out_ << "\n";
  drawn_ = false;
}

std::string FormatBytes(uintmax_t bytes) {
  if (bytes < 1000) return Plural(int64_t(bytes), "byte", "bytes");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = double(bytes) / 1000;
  size_t unit = 0;
  // The limit is where rounding would show 1000: 999,960 bytes is 999.96 KB and becomes 1.00 MB.
  // Values beyond the last unit stay in TB.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // Three significant digits: 436 KB, 64.9 KB, 2.54 MB.
  std::snprintf(text, sizeof text, value >= 99.95 ? "%.0f %s" : value >= 9.995 ? "%.1f %s" : "%.2f %s", value,
                kUnits[unit]);
  return text;
}

std::string DocumentWarnings(const std::string& pdf, const TImportTally& tally) {
  std::string out;
  if (tally.lostCharacters > 0) {
    out += "dorvbook-import: warning: " + pdf + ": " +
           Plural(tally.lostCharacters, "character", "characters") + " on " +
           Plural(tally.pagesWithLostCharacters, "page", "pages") +
           " cannot be held by the book (no Windows-1252 form) and became ?\n";
  }
  if (tally.extractionForbidden) {
    out += "dorvbook-import: warning: " + pdf +
           ": its permissions forbid extracting its text; the text is imported all the same\n";
  }
  return out;
}

std::string RunSummary(const std::string& outDir, const TBookImportResult& result) {
  const TImportTally& t = result.total;
  std::string out = outDir + ": " + Plural(result.documents, "document", "documents") + ", " +
                    Plural(t.pages, "page", "pages") + "; " + FormatBytes(t.pdfBytes) + " of page PDFs and " +
                    FormatBytes(t.textBytes) + " of texts from " + FormatBytes(t.inputBytes) + " of PDF";
  // An input size of zero leaves the ratio out, as it would divide by zero.
  if (t.inputBytes > 0) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f", double(t.pdfBytes + t.textBytes) / double(t.inputBytes));
    out += std::string(" (") + ratio + " times its size)";
  }
  return out + "\n";
}

}  // namespace dorv::tools
