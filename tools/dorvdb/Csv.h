#pragma once
// CSV text as the shell imports and exports it (RFC 4180): fields separated by commas, records
// by CRLF or LF; a field holding a comma, a quote, CR or LF is enclosed in double quotes with
// its quotes doubled. The reader streams its input in large blocks and knows the line on which
// every record starts, so errors can name it. Bytes pass through unchanged (8-bit text).
// One reader or writer per stream; not thread-safe.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::tools {

// A malformed record: the message names the line.
class ECsvError : public std::runtime_error {
 public:
  ECsvError(int64_t line, const std::string& what);
  int64_t Line() const { return line_; }

 private:
  int64_t line_;
};

// One record as read: the cells and whether each was enclosed in quotes (a quoted empty cell is
// an empty text, an unquoted one a missing value).
struct TCsvRecord {
  std::vector<std::string> cells;
  std::vector<bool> quoted;
  int64_t line = 0;  // 1-based line on which the record starts
};

class TCsvReader {
 public:
  // `delimiter` separates the fields (a comma unless a file uses ; or a tab).
  explicit TCsvReader(std::istream& in, char delimiter = ',');
  TCsvReader(const TCsvReader&) = delete;
  TCsvReader& operator=(const TCsvReader&) = delete;

  // Reads the next record; false at the end of the input. A blank line is a record with one
  // empty cell. Raises ECsvError for an unterminated quoted field or text after a closing quote.
  bool Read(TCsvRecord& record);
  // Bytes consumed so far (for progress reports).
  int64_t Position() const { return consumed_; }

 private:
  // The next byte, or -1 at the end.
  int Get();
  int Peek();
  bool Fill();

  std::istream& in_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t consumed_ = 0;
  int64_t line_ = 1;
  char delimiter_;
};

// Writes one record; a missing value is an empty unquoted cell, an empty text is "".
void WriteCsvRecord(std::ostream& out, const std::vector<std::optional<std::string>>& cells);
// The cell as it appears in a record.
std::string CsvCell(std::string_view text);

}  // namespace dorv::tools
