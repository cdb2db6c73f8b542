/*
 * Parses CSV byte by byte from a block buffer and writes records back in the matching form. Fill
 * refills the buffer for Get and Peek, and Read builds one record from them, counting lines as it
 * goes. The quoted flag on reading and the "" cell on writing keep an empty text distinct from a
 * missing value.
 */
#include "tools/dorvdb/Csv.h"

namespace dorv::tools {

namespace {
constexpr size_t kReadBlock = 1 << 16;

bool NeedsQuotes(std::string_view text) {
  // One pass; the four special bytes are all below 0x2D.
  for (unsigned char c : text)
    if (c <= ',' && (c == ',' || c == '"' || c == '\r' || c == '\n')) return true;
  return false;
}
}  // namespace

ECsvError::ECsvError(int64_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

TCsvReader::TCsvReader(std::istream& in, char delimiter) : in_(in), buffer_(kReadBlock), delimiter_(delimiter) {}

bool TCsvReader::Fill() {
  // Refills only when the block is used up, so unread bytes are never overwritten.
  if (pos_ < end_) return true;
  if (!in_) return false;
  in_.read(buffer_.data(), std::streamsize(buffer_.size()));
  end_ = size_t(in_.gcount());
  pos_ = 0;
  return end_ > 0;
}

int TCsvReader::Get() {
  if (!Fill()) return -1;
  ++consumed_;
  // The cast keeps byte 0xFF at 255, apart from the -1 that marks the end.
  return static_cast<unsigned char>(buffer_[pos_++]);
}

int TCsvReader::Peek() {
  if (!Fill()) return -1;
  return static_cast<unsigned char>(buffer_[pos_]);
}

bool TCsvReader::Read(TCsvRecord& record) {
  record.cells.clear();
  record.quoted.clear();
  record.line = line_;
  // A newline at the end of the input therefore adds no extra record, while a last line without
  // one is still returned by the end test below.
  if (Peek() < 0) return false;
  std::string cell;
  bool quoted = false;
  auto endCell = [&] {
    record.cells.push_back(std::move(cell));
    record.quoted.push_back(quoted);
    // A moved-from string has unspecified contents, so it is emptied explicitly for the next cell.
    cell.clear();
    quoted = false;
  };
  for (;;) {
    int c = Get();
    if (c < 0) {
      endCell();
      return true;
    }
    if (c == '"' && cell.empty() && !quoted) {
      quoted = true;
      // A quoted field can span many lines; the error names the one where it was opened.
      const int64_t openedOn = line_;
      for (;;) {
        c = Get();
        if (c < 0) throw ECsvError(openedOn, "quoted field is not closed");
        if (c == '\n') ++line_;
        if (c == '"') {
          if (Peek() == '"') {
            Get();
            cell.push_back('"');
            continue;
          }
          break;
        }
        cell.push_back(char(c));
      }
      c = Peek();
      if (c != delimiter_ && c != '\n' && c != '\r' && c >= 0) throw ECsvError(line_, "text after a closing quote");
      continue;
    }
    if (c == delimiter_) {
      endCell();
      continue;
    }
    // Drops the CR of a CRLF pair; the LF then ends the record.
    if (c == '\r' && Peek() == '\n') continue;
    if (c == '\n') {
      ++line_;
      endCell();
      return true;
    }
    if (c == '"') throw ECsvError(line_, "quote inside an unquoted field");
    cell.push_back(char(c));
  }
}

namespace {
// Appends the cell as it appears in a record.
void AppendCell(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "\"\"";
    return;
  }
  if (!NeedsQuotes(text)) {
    out.append(text.data(), text.size());
    return;
  }
  out.push_back('"');
  size_t from = 0;
  // Each pass copies up to and including a quote and then adds the second one, so a"b becomes
  // "a""b".
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', from)) {
    out.append(text.data() + from, q + 1 - from);
    out.push_back('"');
    from = q + 1;
  }
  out.append(text.data() + from, text.size() - from);
  out.push_back('"');
}
}  // namespace

std::string CsvCell(std::string_view text) {
  std::string out;
  AppendCell(out, text);
  return out;
}

void WriteCsvRecord(std::ostream& out, const std::vector<std::optional<std::string>>& cells) {
  // Keeps its capacity between calls, which saves an allocation per record.
  thread_local std::string line;
  line.clear();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line.push_back(',');
    // A missing value adds nothing between its commas: a, missing and an empty text give a,,"".
    if (cells[i]) AppendCell(line, *cells[i]);
  }
  line.push_back('\n');
  out.write(line.data(), std::streamsize(line.size()));
}

}  // namespace dorv::tools
