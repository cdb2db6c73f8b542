// The text rules of the book: how a page file's name becomes its PDF name, how its text is
// stored, and how a search answer is rendered from the matching records. Plain functions over
// 8-bit (Windows-1252) text, used by the session object and the shared book; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorv {

inline constexpr std::size_t kPdfNameSize = 100;   // size of the pdfname field
inline constexpr std::size_t kHeadExcerpt = 50;    // characters of the linked excerpt
inline constexpr std::size_t kTailExcerpt = 250;   // characters of the excerpt below it

// The answer when no record matches.
inline constexpr const char* kNoMatchAnswer = "KO";

// The PDF name of a page text file, from its whole folder entry name (a `\` or `:` in it is a
// character of the name): the first ".txt" (any case) replaced by ".pdf", the rest of the name
// as it is, cut to the field's 100 characters.
std::string PdfNameForFile(std::string_view fileName);

// The stored form of a file's text: lines split at CR, LF or CR LF and joined again with CR LF
// after every line, the last included. An empty file gives the empty text.
std::string JoinLinesCrLf(std::string_view raw);

// The filter that selects the records whose text holds every word of `search` (as received,
// not trimmed), written as one double-quoted constant with its double quotes doubled.
std::string BookFilterText(std::string_view search);

// The book table's word rules: the characters that end a word (bytes 1-32 and
// * + , - . / : ; < = > \ `) and those that make one up (0-9, A-Z, _, a-z, bytes 128-254); any
// other character is dropped from the word it stands in.
std::string BookSpaceChars();
std::string BookIncludeChars();

// The number of words a search splits `search` into by the book's word rules, a "*" belonging
// to its word (stop words and repeats count too). Counting stops past `limit`: the answer is then
// limit + 1. Nothing is built: safe on any length.
std::size_t CountSearchWords(std::string_view search, std::size_t limit);

// The key the excerpts start at: `search` without leading and trailing bytes 0..32, a-z made
// capitals (no other letter changes).
std::string ExcerptKey(std::string_view search);

// One matching record as the answer shows it.
struct TBookMatch {
  std::string PdfName;
  std::string Text;
};

// Renders one matching record (three lines, each ending in CR LF) onto `out`. The excerpts
// start at the key's first position in the text (compared with a-z as A-Z), or at the first
// character. Book text never becomes markup: the excerpts are HTML-escaped after they are cut,
// the PDF name is a script string literal inside an escaped attribute. The literal writes
// `\` and `'` with a backslash, CR and LF as \r and \n and the other control bytes (below 32,
// and 127) as \xNN, so any file name gives a working link; other bytes stay as they are. The
// answer is Windows-1252 text, so the script line ends U+2028 and U+2029 never occur in it
// (a UTF-8 book's names are converted before they are stored).
void AppendBookMatch(std::string& out, const std::string& key, const TBookMatch& match);

// Renders one result in the three lines AppendBookMatch writes, with the given link text and
// excerpt, both markup already (escaped text, perhaps with elements of its own).
void AppendBookItem(std::string& out, std::string_view pdfName, std::string_view linkHtml,
                    std::string_view excerptHtml);

// Appends `text` as HTML text content: & < > are escaped.
void AppendHtmlText(std::string& out, std::string_view text);

// The opening and closing lines of a non-empty answer, each with its CR LF.
inline constexpr std::string_view kAnswerHead = "<ul >\r\n";
inline constexpr std::string_view kAnswerTail = "</ul>\r\n";

}  // namespace dorv
