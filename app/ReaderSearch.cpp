#include "app/ReaderSearch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/base/Collation.h"

namespace dorv {

namespace {

// The collation that decides which letters are one for a reader: US English, case and marks
// ignored (the rules the book's language-less table maps capitals with).
constexpr uint16_t kReaderLanguage = 1033;
constexpr std::size_t kMaxWord = 61;          // characters of a word kept, as the book's own rule
constexpr std::size_t kExcerptLead = 60;      // characters before the match, about
constexpr std::size_t kExcerptWalkBack = 40;  // how far a cut looks back for a word's start
constexpr double kK1 = 1.2;                   // BM25 term-frequency saturation
constexpr double kB = 0.75;                   // BM25 page-length weight
constexpr const char* kEllipsis = "\x85";     // "…" in Windows-1252

const char* const kStopWords[] = {"a",   "an",   "and",  "be",    "for",  "how", "in",   "is",
                                  "it",  "of",   "on",   "or",    "that", "the", "this", "to",
                                  "was", "what", "when", "which", "why",  "will"};

// Letters and digits of Windows-1252: every other byte ends a word.
bool IsLetterOrDigit(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case 0x83:
    case 0x8A:
    case 0x8C:
    case 0x8E:
    case 0x9A:
    case 0x9C:
    case 0x9E:
    case 0x9F:
    case 0xAA:
    case 0xB5:
    case 0xBA:
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

bool Collates(const std::string& a, const std::string& b) {
  return CompareByLanguage(kReaderLanguage, 0, a.c_str(), true, 0, b.c_str()) == 0;
}

// What each byte stands for in a key: empty for a byte that ends a word; otherwise the small
// ASCII letter or pair of letters the collation holds it equal to ("É" gives "e", "ß" "ss"),
// or the byte's own small letter when there is none.
std::array<std::string, 256> BuildFolds() {
  std::array<std::string, 256> folds;
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!IsLetterOrDigit(byte)) continue;
    if (byte < 0x80) {
      folds[c] = std::string(
          1, byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
      continue;
    }
    const std::string self(1, static_cast<char>(byte));
    for (char a = 'a'; a <= 'z' && folds[c].empty(); ++a) {
      if (Collates(self, std::string(1, a))) folds[c] = std::string(1, a);
    }
    for (char a = 'a'; a <= 'z' && folds[c].empty(); ++a) {
      for (char b = 'a'; b <= 'z' && folds[c].empty(); ++b) {
        if (Collates(self, std::string{a, b})) folds[c] = std::string{a, b};
      }
    }
    if (folds[c].empty()) {
      folds[c] = std::string(1, static_cast<char>(LowerCharByLanguage(0, 0, byte)));
    }
  }
  return folds;
}

const std::array<std::string, 256>& Folds() {
  static const std::array<std::string, 256> folds = BuildFolds();
  return folds;
}

bool IsStopWord(const std::string& key) {
  for (const char* stop : kStopWords) {
    if (key == stop) return true;
  }
  return false;
}

// The reader's words of `text`; stop words are kept when `keepStopWords`.
void SplitWords(std::string_view text, std::vector<TTextWord>& words, bool keepStopWords) {
  const auto& folds = Folds();
  words.clear();
  uint32_t position = 0;
  std::size_t i = 0;
  std::string key;
  while (i < text.size()) {
    if (folds[static_cast<unsigned char>(text[i])].empty()) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    key.clear();
    std::size_t kept = 0;
    for (; i < text.size(); ++i) {
      const std::string& fold = folds[static_cast<unsigned char>(text[i])];
      if (fold.empty()) break;
      if (kept < kMaxWord) {
        key += fold;
        ++kept;
      }
    }
    const uint32_t place = position++;
    if (!keepStopWords && IsStopWord(key)) continue;
    words.push_back(TTextWord{key, place, static_cast<uint32_t>(start), static_cast<uint32_t>(i)});
  }
}

bool IsSpace(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// One part of a search: a word, a word beginning (word*), or words that must stand next to each
// other (a quoted text, or a typed word that the reader's rules split, such as don't).
struct TTerm {
  std::vector<std::string> Keys;
  std::vector<uint32_t> Offsets;  // place of each key after the first one's
  bool Prefix = false;
};

void AddTerm(std::vector<TTerm>& terms, std::string_view text, bool prefix) {
  std::vector<TTextWord> words;
  SplitWords(text, words, true);
  TTerm term;
  if (prefix && words.size() == 1) {
    term.Keys.push_back(words[0].Key);
    term.Offsets.push_back(0);
    term.Prefix = true;
    terms.push_back(std::move(term));
    return;
  }
  // Places count from the first word kept, stop words between words keep their places.
  uint32_t base = 0;
  for (const TTextWord& w : words) {
    if (IsStopWord(w.Key)) continue;
    if (term.Keys.empty()) base = w.Position;
    term.Keys.push_back(w.Key);
    term.Offsets.push_back(w.Position - base);
  }
  if (term.Keys.empty()) return;
  terms.push_back(std::move(term));
}

std::vector<TTerm> ParseSearch(std::string_view search) {
  std::vector<TTerm> terms;
  std::size_t i = 0;
  while (i < search.size()) {
    if (search[i] == '"') {
      std::size_t close = search.find('"', i + 1);
      if (close == std::string_view::npos) close = search.size();
      AddTerm(terms, search.substr(i + 1, close - i - 1), false);
      i = close + 1;
      continue;
    }
    if (IsSpace(search[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < search.size() && !IsSpace(search[end]) && search[end] != '"') ++end;
    std::string_view chunk = search.substr(i, end - i);
    std::size_t stars = chunk.size();
    while (stars > 0 && chunk[stars - 1] == '*') --stars;
    const bool prefix = stars < chunk.size() && stars > 0 &&
                        IsLetterOrDigit(static_cast<unsigned char>(chunk[stars - 1]));
    AddTerm(terms, chunk.substr(0, stars), prefix);
    i = end;
  }
  return terms;
}

// A page and how often a term occurs on it.
struct THit {
  uint32_t Page;
  uint32_t Count;
};

std::vector<THit> TermHits(const TBookWordIndex& index, const TTerm& term) {
  std::vector<THit> hits;
  if (term.Prefix) {
    std::vector<uint32_t> counts(index.PageCount(), 0);
    std::vector<uint32_t> touched;
    for (const auto* word : index.FindPrefix(term.Keys[0])) {
      for (std::size_t i = 0; i < word->Pages.size(); ++i) {
        if (counts[word->Pages[i]] == 0) touched.push_back(word->Pages[i]);
        counts[word->Pages[i]] += static_cast<uint32_t>(word->PlaceCount(i));
      }
    }
    std::sort(touched.begin(), touched.end());
    for (uint32_t page : touched) hits.push_back({page, counts[page]});
    return hits;
  }
  std::vector<const TBookWordIndex::TWordPages*> words;
  for (const std::string& key : term.Keys) {
    const auto* word = index.Find(key);
    if (word == nullptr) return hits;
    words.push_back(word);
  }
  const auto* first = words[0];
  for (std::size_t i = 0; i < first->Pages.size(); ++i) {
    const uint32_t page = first->Pages[i];
    if (words.size() == 1) {
      hits.push_back({page, static_cast<uint32_t>(first->PlaceCount(i))});
      continue;
    }
    // Where each other word's places on this page are.
    std::vector<std::pair<const uint32_t*, const uint32_t*>> places;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const auto& pages = words[k]->Pages;
      auto at = std::lower_bound(pages.begin(), pages.end(), page);
      if (at == pages.end() || *at != page) break;
      const auto j = static_cast<std::size_t>(at - pages.begin());
      const uint32_t* begin = words[k]->PlacesOf(j);
      places.emplace_back(begin, begin + words[k]->PlaceCount(j));
    }
    if (places.size() + 1 != words.size()) continue;
    uint32_t count = 0;
    const uint32_t* p = first->PlacesOf(i);
    for (std::size_t n = 0; n < first->PlaceCount(i); ++n) {
      bool all = true;
      for (std::size_t k = 0; k < places.size() && all; ++k) {
        all = std::binary_search(places[k].first, places[k].second, p[n] + term.Offsets[k + 1]);
      }
      if (all) ++count;
    }
    if (count > 0) hits.push_back({page, count});
  }
  return hits;
}

bool WordMatches(const std::vector<TTerm>& terms, const std::string& key) {
  for (const TTerm& term : terms) {
    if (term.Prefix) {
      if (key.compare(0, term.Keys[0].size(), term.Keys[0]) == 0) return true;
    } else if (std::find(term.Keys.begin(), term.Keys.end(), key) != term.Keys.end()) {
      return true;
    }
  }
  return false;
}

// The bytes a word can begin with to match one of the terms (a term's key begins with the
// byte's first base letter): other words are passed over without building their keys.
using TFirstBytes = std::array<bool, 256>;

TFirstBytes FirstBytesOf(const std::vector<TTerm>& terms) {
  const auto& folds = Folds();
  TFirstBytes firsts{};
  for (const TTerm& term : terms) {
    for (const std::string& key : term.Keys) {
      for (int b = 0; b < 256; ++b) {
        if (!key.empty() && !folds[b].empty() && folds[b][0] == key[0]) firsts[b] = true;
      }
    }
  }
  return firsts;
}

// Calls `visit(start, end, key)` for each word of `text` from byte `from` on that begins with
// one of `firsts`, stop words left out, until it returns false. The key is the word's reader
// key, in a buffer reused between words: nothing is allocated per word.
template <typename F>
void ForEachWord(std::string_view text, std::size_t from, const TFirstBytes& firsts, F&& visit) {
  const auto& folds = Folds();
  std::string key;
  std::size_t i = from;
  while (i < text.size()) {
    if (folds[static_cast<unsigned char>(text[i])].empty()) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (!firsts[static_cast<unsigned char>(text[i])]) {
      while (i < text.size() && !folds[static_cast<unsigned char>(text[i])].empty()) ++i;
      continue;
    }
    key.clear();
    std::size_t kept = 0;
    for (; i < text.size(); ++i) {
      const std::string& fold = folds[static_cast<unsigned char>(text[i])];
      if (fold.empty()) break;
      if (kept < kMaxWord) {
        key += fold;
        ++kept;
      }
    }
    if (IsStopWord(key)) continue;
    if (!visit(start, i, key)) return;
  }
}

// The excerpt of a page as markup: up to about 250 characters around the first word that
// matches, cut at blanks, with "…" where cut, blanks and line breaks as one blank and the
// matching words marked. Only the words up to the excerpt's end are read.
std::string Excerpt(std::string_view text, const std::vector<TTerm>& terms,
                    const TFirstBytes& firsts) {
  std::size_t matchStart = 0, matchEnd = 0;
  ForEachWord(text, 0, firsts, [&](std::size_t from, std::size_t to, const std::string& key) {
    if (!WordMatches(terms, key)) return true;
    matchStart = from;
    matchEnd = to;
    return false;
  });

  std::size_t start = matchStart > kExcerptLead ? matchStart - kExcerptLead : 0;
  if (start > 0 && !IsSpace(text[start - 1])) {
    // Start after a blank: forward to the next one before the match, else back to the last one.
    std::size_t k = start;
    while (k < matchStart && !IsSpace(text[k])) ++k;
    if (k < matchStart) {
      start = k;
    } else {
      k = start;
      while (k > 0 && start - k < kExcerptWalkBack && !IsSpace(text[k - 1])) --k;
      start = k > 0 && IsSpace(text[k - 1]) ? k : start;
    }
  }
  while (start < text.size() && IsSpace(text[start])) ++start;
  std::size_t end = std::min(text.size(), start + kReaderExcerpt);
  if (end < matchEnd) end = matchEnd;
  if (end < text.size() && !IsSpace(text[end])) {
    std::size_t k = end;
    while (k > matchEnd && !IsSpace(text[k - 1])) --k;
    if (k > matchEnd) end = k;
  }
  while (end > start && IsSpace(text[end - 1])) --end;

  // The matching words inside the excerpt.
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  ForEachWord(text, start, firsts, [&](std::size_t from, std::size_t to, const std::string& key) {
    if (from >= end) return false;
    if (WordMatches(terms, key)) marks.emplace_back(from, std::min(to, end));
    return true;
  });

  auto hasText = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if (!IsSpace(text[k])) return true;
    }
    return false;
  };
  std::string html;
  if (hasText(0, start)) html += kEllipsis;
  std::size_t mark = 0;
  bool blank = false;
  for (std::size_t k = start; k < end;) {
    if (IsSpace(text[k])) {
      blank = true;
      ++k;
      continue;
    }
    if (blank) html.push_back(' ');
    blank = false;
    if (mark < marks.size() && marks[mark].first == k) {
      html += "<mark>";
      AppendHtmlText(html, text.substr(k, marks[mark].second - k));
      html += "</mark>";
      k = marks[mark].second;
      ++mark;
      continue;
    }
    AppendHtmlText(html, text.substr(k, 1));
    ++k;
  }
  if (hasText(end, text.size())) html += kEllipsis;
  return html;
}

}  // namespace

void SplitReaderWords(std::string_view text, std::vector<TTextWord>& words) {
  SplitWords(text, words, false);
}

std::string ReaderPageTitle(std::string_view pdfName) {
  std::string_view stem = pdfName;
  if (stem.size() > 4) {
    std::string ext(stem.substr(stem.size() - 4));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext == ".pdf") stem.remove_suffix(4);
  }
  std::size_t digits = stem.size();
  while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
  if (digits == stem.size() || digits < 3 || stem.compare(digits - 2, 2, "-p") != 0) {
    return std::string(pdfName);
  }
  std::string_view number = stem.substr(digits);
  while (number.size() > 1 && number[0] == '0') number.remove_prefix(1);
  return std::string(stem.substr(0, digits - 2)) + ", page " + std::string(number);
}

TReaderBook::TReaderBook()
    : index_([](std::string_view text, std::vector<TTextWord>& words) {
        SplitWords(text, words, false);
      }) {}

void TReaderBook::AddPage(std::string pdfName, std::string text) {
  index_.AddPage(text);
  pages_.push_back(TBookMatch{std::move(pdfName), std::move(text)});
}

void TReaderBook::Finish() {
  index_.Finish();
}

std::vector<uint32_t> TReaderBook::RankedPages(std::string_view search, bool& hasWords) const {
  const std::vector<TTerm> terms = ParseSearch(search);
  hasWords = !terms.empty();
  std::vector<uint32_t> ranked;
  if (terms.empty()) return ranked;
  std::vector<std::vector<THit>> hits;
  for (const TTerm& term : terms) {
    hits.push_back(TermHits(index_, term));
    if (hits.back().empty()) return ranked;
  }
  // The pages every term is on, from the rarest term's pages.
  std::size_t rarest = 0;
  for (std::size_t t = 1; t < hits.size(); ++t) {
    if (hits[t].size() < hits[rarest].size()) rarest = t;
  }
  const double pages = static_cast<double>(index_.PageCount());
  const double average = std::max(index_.AveragePageWords(), 1.0);
  std::vector<double> idf;
  for (const auto& h : hits) {
    const double n = static_cast<double>(h.size());
    idf.push_back(std::log(1.0 + (pages - n + 0.5) / (n + 0.5)));
  }
  std::vector<std::pair<double, uint32_t>> scored;
  for (const THit& candidate : hits[rarest]) {
    double score = 0;
    bool all = true;
    const double norm = kK1 * (1 - kB + kB * index_.PageWords(candidate.Page) / average);
    for (std::size_t t = 0; t < hits.size() && all; ++t) {
      auto at = std::lower_bound(hits[t].begin(), hits[t].end(), candidate.Page,
                                 [](const THit& h, uint32_t page) { return h.Page < page; });
      if (at == hits[t].end() || at->Page != candidate.Page) {
        all = false;
        break;
      }
      const double f = at->Count;
      score += idf[t] * f * (kK1 + 1) / (f + norm);
    }
    if (all) scored.emplace_back(score, candidate.Page);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  ranked.reserve(scored.size());
  for (const auto& s : scored) ranked.push_back(s.second);
  return ranked;
}

std::string TReaderBook::Search(std::string_view search) const {
  bool hasWords = false;
  const std::vector<uint32_t> ranked = RankedPages(search, hasWords);
  if (!hasWords) return kNoSearchWordsAnswer;
  if (ranked.empty()) return kNoMatchAnswer;
  const std::vector<TTerm> terms = ParseSearch(search);
  const TFirstBytes firsts = FirstBytesOf(terms);
  std::string out(kAnswerHead);
  std::string title;
  for (uint32_t page : ranked) {
    const TBookMatch& match = pages_[page];
    title.clear();
    AppendHtmlText(title, ReaderPageTitle(match.PdfName));
    AppendBookItem(out, match.PdfName, title, Excerpt(match.Text, terms, firsts));
  }
  out += kAnswerTail;
  return out;
}

}  // namespace dorv
