// The filter suite: each case runs a Dorv filter and the matching SQLite query in the same run on
// the same rows, and the program prints one table of times and ratios (Dorv time / SQLite time,
// so below 1 means Dorv is faster).
//
//   numbers table, 1,000,000 rows (DORV_BENCH_ROWS shrinks it): id, k (indexed), v (unindexed),
//   name (indexed surname); cases: equality and range on k, equality on v (a full scan on both
//   sides), the prefix Name = 'Smi*' against LIKE 'Smi%' (case-sensitive LIKE, so SQLite can use
//   its index as Dorv does).
//   book table, 10,000 memo records of about 3 KB of English-like text (DORV_BENCH_TEXTS shrinks
//   it): TEXTSEARCH record by record and through Sys Text against SQLite LIKE '%word%' and FTS5
//   MATCH on the same texts.
//
// Each side answers the ids of its matching rows (Dorv: the filter's bitmap and its visible
// count); the time of a case is the median of several runs. The row counts are printed beside the
// times: LIKE '%word%' also matches inside longer words, so its count may be the larger one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexNumbers.h"
#include "engine/storage/Record.h"


namespace {

using namespace dorv;

int32_t EnvCount(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const long n = std::strtol(v, nullptr, 10);
  if (n < 1 || n > 100'000'000) throw std::runtime_error(std::string(name) + " must be a count from 1");
  return int32_t(n);
}

const int32_t kRows = EnvCount("DORV_BENCH_ROWS", 1'000'000);
const int32_t kTexts = EnvCount("DORV_BENCH_TEXTS", 10'000);
// DORV_BENCH_ONLY=text runs only the cases whose name holds the text (loading what they need).
const char* const kOnly = std::getenv("DORV_BENCH_ONLY");
bool Wanted(const std::string& name) { return !kOnly || !*kOnly || name.find(kOnly) != std::string::npos; }
constexpr int32_t kDistinct = 10'000;  // values of k and v: about kRows / 10,000 rows each
constexpr size_t kTextBytes = 3000;

// ---- Data ------------------------------------------------------------------------------------

// Row i: k and v are two different shuffles of 0..9,999; name a surname by a Zipf-like draw.
int32_t KOf(int32_t i) { return int32_t((int64_t(i) * 7919) % kDistinct); }
int32_t VOf(int32_t i) { return int32_t((int64_t(i) * 104729 + 17) % kDistinct); }

constexpr const char* kSurnames[] = {
    "Johnson", "Williams", "Brown", "Jones", "Smith", "Miller", "Davis", "Garcia", "Rodriguez", "Wilson",
    "Martinez", "Anderson", "Taylor", "Thomas", "Hernandez", "Moore", "Martin", "Jackson", "Thompson", "White",
    "Lopez", "Lee", "Gonzalez", "Harris", "Clark", "Lewis", "Robinson", "Walker", "Perez", "Hall", "Young",
    "Allen", "Sanchez", "Wright", "King", "Scott", "Green", "Baker", "Adams", "Nelson", "Hill", "Ramirez",
    "Campbell", "Mitchell", "Roberts", "Carter", "Phillips", "Evans", "Turner", "Torres", "Parker", "Collins",
    "Edwards", "Stewart", "Flores", "Morris", "Nguyen", "Murphy", "Rivera", "Cook", "Rogers", "Morgan",
    "Peterson", "Cooper", "Reed", "Bailey", "Bell", "Gomez", "Kelly", "Howard", "Ward", "Cox", "Diaz",
    "Richardson", "Wood", "Watson", "Brooks", "Bennett", "Gray", "James", "Reyes", "Cruz", "Hughes", "Price",
    "Myers", "Long", "Foster", "Sanders", "Ross", "Morales", "Powell", "Sullivan", "Russell", "Ortiz",
    "Jenkins", "Gutierrez", "Perry", "Butler", "Barnes", "Fisher", "Henderson", "Coleman", "Simmons",
    "Patterson", "Jordan", "Reynolds", "Hamilton", "Graham", "Kim", "Gonzales", "Alexander", "Ramos",
    "Wallace", "Griffin", "West", "Cole", "Hayes", "Chavez", "Gibson", "Bryant", "Ellis", "Stevens",
    "Murray", "Ford", "Marshall", "Owens", "McDonald", "Harrison", "Ruiz", "Kennedy", "Wells", "Alvarez",
    "Woods", "Mendoza", "Castillo", "Olson", "Webb", "Washington", "Tucker", "Freeman", "Burns", "Henry",
    "Vasquez", "Snyder", "Simpson", "Crawford", "Jimenez", "Porter", "Mason", "Shaw", "Gordon", "Wagner",
    "Hunter", "Romero", "Hicks", "Dixon", "Hunt", "Palmer", "Robertson", "Black", "Holmes", "Stone",
    "Meyer", "Boyd", "Mills", "Warren", "Fox", "Rose", "Rice", "Moreno", "Schmidt", "Patel", "Ferguson",
    "Nichols", "Herrera", "Medina", "Ryan", "Fernandez", "Weaver", "Daniels", "Stephens", "Gardner",
    "Payne", "Kelley", "Dunn", "Pierce", "Arnold", "Tran", "Spencer", "Peters", "Hawkins", "Grant",
    "Hansen", "Castro", "Hoffman", "Hart", "Elliott", "Cunningham", "Knight", "Bradley", "Smithers",
    "Smiley", "Smit", "Smythe", "Smalley", "Smart", "Small", "Smoot", "Smits", "Smithson"};
constexpr size_t kSurnameCount = sizeof(kSurnames) / sizeof(kSurnames[0]);

// Base words of the vocabulary; each also appears with the endings below, giving a few thousand
// distinct words in all.
constexpr const char* kBaseWords =
    "time year people way day man thing woman life child world school state family student group country "
    "problem hand part place case week company system program question work government number night point "
    "home water room mother area money story fact month lot right study book eye job word business issue "
    "side kind head house service friend father power hour game line end member law car city community name "
    "president team minute idea kid body information back parent face others level office door health person "
    "art war history party result change morning reason research girl guy moment air teacher force education "
    "foot boy age policy process music market sense nation plan college interest death experience effect use "
    "class control care field development role effort rate heart drug show leader light voice wife police mind "
    "price report decision son view relationship town road arm difference value building action model season "
    "society tax director position player record paper space ground form event official matter center couple "
    "site project activity star table need court oil situation cost industry figure street image phone data "
    "picture practice piece land product doctor wall patient worker news test movie north love support "
    "technology step baby computer type attention film tree source organization hair window evidence "
    "population bird sign river garden bridge valley mountain island harbor castle village letter journey "
    "engine storm winter summer autumn spring forest stone glass iron silver gold paint color chapter page "
    "guide trail coast lake station train ticket museum church tower market square hotel dinner breakfast "
    "kitchen bread cheese apple wine coffee farm horse field boat ship sail wind cloud rain snow sun moon "
    "map path bench lamp clock key chair bottle box basket cart wheel rope ladder hammer nail thread needle "
    "make know take see come think look want give find tell ask seem feel try leave call keep let begin help "
    "talk turn start run move like live believe hold bring happen write provide sit stand lose pay meet "
    "include continue set learn lead understand watch follow stop create speak read allow add spend grow open "
    "walk win offer remember consider appear buy wait serve die send expect build stay fall cut reach kill "
    "remain suggest raise pass sell require decide return explain hope develop carry break receive agree "
    "hit produce eat cover catch draw choose cause point listen realize place close involve increase "
    "good new first last long great little own other old right big high different small large next early "
    "young important few public bad same able late hard major better economic strong possible whole free "
    "military true federal international full special easy clear recent certain personal open red difficult "
    "available likely short single medical current wrong private past foreign fine common poor natural "
    "significant similar hot dead central happy serious ready simple left physical general environmental "
    "financial blue democratic dark various entire close legal religious cold final main green nice huge "
    "popular traditional cultural quiet narrow wide ancient gentle bright pale quick slow soft loud deep "
    "the of and to a in is it you that he was for on are with as his they be at one have this from or had "
    "by not but what some we can out all there when up use your how said an each she which do their if will "
    "about many then them these so would into has more her two him see could no than been who its now my "
    "made over did down only way may very after most also through just where before too any those both "
    "however again never always often still perhaps almost already rather quite across along behind beyond "
    "don't can't won't isn't it's you're they're";
constexpr const char* kEndings[] = {"s", "ed", "ing", "ly", "er"};

bool IsVowel(char c) { return std::strchr("aeiou", c) != nullptr; }

// The word with an ending, spelt the usual way (boxes, carried, making, happily, later).
std::string WithEnding(const std::string& w, std::string_view ending) {
  const char last = w.back();
  const bool consonantY = last == 'y' && !IsVowel(w[w.size() - 2]);
  const std::string stem = consonantY ? w.substr(0, w.size() - 1) + "i" : w;
  if (ending == "s") {
    if (consonantY) return stem + "es";
    const bool sibilant = last == 's' || last == 'x' || w.ends_with("ch") || w.ends_with("sh");
    return w + (sibilant ? "es" : "s");
  }
  if (ending == "ing") return (last == 'e' && !w.ends_with("ee") ? w.substr(0, w.size() - 1) : w) + "ing";
  if (last == 'e' && ending[0] == 'e') return w + std::string(ending.substr(1));
  return stem + std::string(ending);
}

std::vector<std::string> BaseWords() {
  std::vector<std::string> base;
  for (const char* p = kBaseWords; *p;) {
    const char* q = std::strchr(p, ' ');
    const size_t n = q ? size_t(q - p) : std::strlen(p);
    base.emplace_back(p, n);
    p += n;
    while (*p == ' ') ++p;
  }
  return base;
}

size_t BaseWordCount() { return BaseWords().size(); }

// The base words, then the words with endings; a word's index is its Zipf rank.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> base = BaseWords();
  // The short words first: they take the top ranks of the Zipf draw, as in real text.
  std::stable_sort(base.begin(), base.end(), [](const std::string& a, const std::string& b) {
    return std::min<size_t>(a.size(), 6) < std::min<size_t>(b.size(), 6);
  });
  std::vector<std::string> words = base;
  for (const char* ending : kEndings) {
    for (const std::string& w : base) {
      if (w.size() < 3 || w.find('\'') != std::string::npos) continue;
      words.push_back(WithEnding(w, ending));
    }
  }
  std::vector<std::string> unique;
  std::vector<std::string> sorted = words;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& w : words) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), w);
    if (it != sorted.end() && *it == w) {
      unique.push_back(w);
      sorted.erase(it);
    }
  }
  return unique;
}

// Draws ranks 0..n-1 with probability proportional to 1 / (rank + 1).
class TZipf {
 public:
  explicit TZipf(size_t n) : cumulative_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cumulative_[i] = sum += 1.0 / double(i + 1);
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, cumulative_.back())(rng);
    return size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

// Texts of about kTextBytes each: sentences of 5 to 22 words, commas, a few questions and
// exclamations, and paragraph breaks.
struct TTextCorpus {
  std::vector<std::string> words = Vocabulary();
  size_t baseWords = BaseWordCount();
  std::vector<std::string> texts;

  explicit TTextCorpus(int32_t count) {
    TZipf zipf(words.size());
    std::mt19937_64 rng(20261222);
    texts.reserve(size_t(count));
    for (int32_t t = 0; t < count; ++t) {
      std::string text;
      while (text.size() < kTextBytes) {
        const int n = 5 + int(rng() % 18);
        for (int i = 0; i < n; ++i) {
          std::string w = words[zipf(rng)];
          if (i == 0) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
          text += w;
          if (i + 1 < n) text += (rng() % 12 == 0) ? ", " : " ";
        }
        const unsigned end = unsigned(rng() % 20);
        text += end == 0 ? "? " : end == 1 ? "! " : ". ";
        if (rng() % 7 == 0) text += "\r\n";
      }
      texts.push_back(std::move(text));
    }
  }
};

// ---- Timing ------------------------------------------------------------------------------------

struct TTiming {
  double seconds = 0;
  int64_t rows = -1;
};

// The median time of `runs` calls of f, which answers the number of rows it found.
TTiming Measure(int runs, const std::function<int64_t()>& f) {
  std::vector<double> times;
  TTiming t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    t.rows = f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  t.seconds = times[times.size() / 2];
  return t;
}

// ---- SQLite ------------------------------------------------------------------------------------

class TSqlite {
 public:
  TSqlite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
  }
  ~TSqlite() { sqlite3_close(db_); }
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string m = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + m + " in " + sql);
    }
  }

  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
    return s;
  }

  // Steps a query to its end, reading the id of every row; answers the rows.
  int64_t Ids(const std::string& sql) {
    sqlite3_stmt* q = Prepare(sql);
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
      ++n;
    }
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    return n;
  }

  bool HasFts5() {
    sqlite3_stmt* q = Prepare("PRAGMA compile_options");
    bool found = false;
    while (sqlite3_step(q) == SQLITE_ROW) {
      const char* option = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      if (option && std::strcmp(option, "ENABLE_FTS5") == 0) found = true;
    }
    sqlite3_finalize(q);
    return found;
  }

  sqlite3* Db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void LoadSqliteNumbers(TSqlite& s) {
  s.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, name TEXT)");
  s.Exec("BEGIN");
  sqlite3_stmt* ins = s.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  TZipf zipf(kSurnameCount);
  std::mt19937_64 rng(7);
  for (int32_t i = 0; i < kRows; ++i) {
    const char* name = kSurnames[zipf(rng)];
    sqlite3_bind_int(ins, 1, i + 1);
    sqlite3_bind_int(ins, 2, KOf(i));
    sqlite3_bind_int(ins, 3, VOf(i));
    sqlite3_bind_text(ins, 4, name, -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  s.Exec("COMMIT");
  s.Exec("CREATE INDEX byk ON t (k)");
  s.Exec("CREATE INDEX byname ON t (name)");
  // Dorv's prefix comparison is case-sensitive; so is LIKE with this, which lets it use byname.
  s.Exec("PRAGMA case_sensitive_like = ON");
  s.Exec("ANALYZE");
}

void LoadSqliteTexts(TSqlite& s, const TTextCorpus& corpus, bool fts5) {
  s.Exec("CREATE TABLE book (id INTEGER PRIMARY KEY, body TEXT)");
  if (fts5) s.Exec("CREATE VIRTUAL TABLE bookfts USING fts5(body, content='book', content_rowid='id')");
  s.Exec("BEGIN");
  sqlite3_stmt* ins = s.Prepare("INSERT INTO book VALUES (?, ?)");
  for (size_t i = 0; i < corpus.texts.size(); ++i) {
    sqlite3_bind_int(ins, 1, int(i + 1));
    sqlite3_bind_text(ins, 2, corpus.texts[i].c_str(), int(corpus.texts[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (fts5) s.Exec("INSERT INTO bookfts (rowid, body) SELECT id, body FROM book");
  s.Exec("COMMIT");
  // TEXTSEARCH ignores case, and so does LIKE again.
  s.Exec("PRAGMA case_sensitive_like = OFF");
}

// ---- Dorv --------------------------------------------------------------------------------------

class TDorv {
 public:
  TDorv() {
    TBufferLimits limits;
    limits.IndexBufferBytes = 512 << 20;
    session_.SetBufferLimits(limits);
    dir_ = session_.OpenDirectory("Memory", "");
  }

  std::unique_ptr<TDataCursor> Open(const std::string& name, const TTableStructure& s) {
    TDataTable* table = nullptr;
    dir_->CreateTable(name, true, false, s, table);
    dir_->CloseTable(table);
    auto cursor = std::make_unique<TDataCursor>(dir_);
    cursor->SetTableName(name);
    cursor->SetInMemory(true);
    cursor->SetExclusive(true);
    cursor->Open();
    return cursor;
  }

 private:
  TDataSession session_;
  TDataDirectory* dir_ = nullptr;
};

constexpr int16_t kIdField = 1;
constexpr int16_t kKField = 2;
constexpr int16_t kVField = 3;
constexpr int16_t kNameField = 4;
constexpr int16_t kNameSize = 20;
constexpr int16_t kBodyField = 2;

TTableStructure NumbersStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kIdField, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kKField, "k", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kVField, "v", field_type::kInteger, 0));
  s.fields.push_back(TFieldDesc::Make(kNameField, "Name", field_type::kString, 0, kNameSize));
  s.primaryIndex.SetKeyFields({kIdField});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  TIndexDesc byK;
  byK.SetName("ByK");
  byK.SetKeyFields({kKField});
  byK.SetKeyLength(5 + 4);
  s.secondaryIndexes.push_back(byK);
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({kNameField});
  byName.SetKeyLength(kNameSize + 2 + 4);
  s.secondaryIndexes.push_back(byName);
  return s;
}

// Appends the rows the way record maintenance does: record slot, identity, index keys and the
// status key, flushing as it goes.
void LoadDorvNumbers(TDataCursor& cursor) {
  TDataTable& t = *cursor.Table();
  auto order = [&](int n) {
    TKeyOrder o;
    o.Load(n, t.IndexFile().Descriptor(n), [&](int number) -> const uint8_t* {
      for (const TFieldDesc& f : cursor.FieldDescs())
        if (f.Number() == number) return f.data();
      return nullptr;
    });
    return o;
  };
  std::vector<std::unique_ptr<TActiveIndex>> indexes;
  for (int n = kPrimaryIndex; n <= t.IndexCount(); ++n) {
    indexes.push_back(std::make_unique<TActiveIndex>(t.IndexFile()));
    indexes.back()->Select(order(n));
  }
  TActiveIndex deleted(t.IndexFile());
  deleted.Select(order(kDeletedIndex));
  const TFieldDesc& k = cursor.FieldDescs()[kKField - 1];
  const TFieldDesc& v = cursor.FieldDescs()[kVField - 1];
  const TFieldDesc& name = cursor.FieldDescs()[kNameField - 1];
  uint8_t key[kMaxKeyLength];
  uint8_t status[kDeletedKeyLength];
  TZipf zipf(kSurnameCount);
  std::mt19937_64 rng(7);  // the same surnames as the SQLite rows
  t.BeginWrite();
  for (int32_t i = 0; i < kRows; ++i) {
    TRecord* r = nullptr;
    if (!t.DataFile().AllocateRecord(nullptr, r)) throw std::runtime_error("allocate");
    r->Clear(true);
    r->SetIdentity(i + 1);
    uint8_t* image = r->Image();
    const int32_t kv = KOf(i);
    const int32_t vv = VOf(i);
    image[k.Offset()] = 1;
    std::memcpy(image + k.Offset() + 1, &kv, 4);
    image[v.Offset()] = 1;
    std::memcpy(image + v.Offset() + 1, &vv, 4);
    const char* n = kSurnames[zipf(rng)];
    image[name.Offset()] = 1;
    std::memcpy(image + name.Offset() + 1, n, std::strlen(n));
    r->SetStatus(record_image::kLive);
    r->SetDirty(true);
    const int32_t slot = r->SlotNumber();
    for (auto& index : indexes) {
      index->Order().BuildKey(image, key);
      index->InsertKey(key, slot);
    }
    TKeyOrder::BuildStatusKey(image, status);
    t.DataFile().UnpinRecord(r);
    deleted.InsertKey(status, slot);
    t.IndexFile().IncLiveCount();
    if (slot % 4096 == 0) t.FlushBuffers({.Trim = true});
  }
  t.SetLastAutoIncValue(kRows);
  t.FlushBuffers({.Trim = true, .ForceDataHeader = true, .ForceIndexHeader = true});
  t.EndWrite();
}

TTableStructure BookStructure(bool wordIndex) {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(kIdField, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(kBodyField, "body", field_type::kBlob, field_subtype::kMemo));
  s.primaryIndex.SetKeyFields({kIdField});
  s.primaryIndex.SetKeyLength(5);
  s.primaryIndex.SetUnique(true);
  if (wordIndex) s.textIndex.SetKeyFields({kBodyField});
  return s;
}

// Appends one record per text through record insertion, the memo through a BLOB buffer.
void LoadDorvTexts(TDataCursor& cursor, const TTextCorpus& corpus) {
  std::vector<uint8_t> image(size_t(cursor.RecordSize()));
  for (const std::string& text : corpus.texts) {
    cursor.InitRecord(image.data());
    uint32_t size = 0;
    if (cursor.OpenBlob(kBodyField, image.data(), TBlobOpenMode::kWrite, size) != 0 ||
        cursor.WriteBlob(kBodyField, image.data(), 0, uint32_t(text.size()), text.data()) != 0)
      throw std::runtime_error("memo write");
    cursor.InsertRecord(image.data(), false);
  }
}

// Adds and activates the filter as a table component does, answers the visible count and
// removes the filter again.
int64_t DorvCount(TDataCursor& cursor, const std::string& text) {
  TFilter* f = AddFilter(cursor, nullptr, text, {});
  ActivateFilter(cursor, f);
  const int64_t n = cursor.RecordCount();
  RemoveFilter(cursor, f);
  return n;
}

// ---- The suite ---------------------------------------------------------------------------------

struct TCase {
  std::string name;
  std::string dorv;
  std::string sqlite;
  TTiming d;
  TTiming s;
  bool sameRows = true;  // both sides select the same rows (LIKE '%word%' also matches inside words)
};

void PrintTable(const std::vector<TCase>& cases) {
  std::printf("\n%-46s %10s %10s %8s %10s %10s\n", "case", "Dorv ms", "SQLite ms", "ratio", "Dorv rows",
              "SQL rows");
  for (const TCase& c : cases) {
    if (c.s.rows < 0) {
      std::printf("%-46s %10.3f %10s %8s %10lld %10s\n", c.name.c_str(), c.d.seconds * 1e3, "-", "-",
                  static_cast<long long>(c.d.rows), "-");
    } else {
      std::printf("%-46s %10.3f %10.3f %8.2f %10lld %10lld\n", c.name.c_str(), c.d.seconds * 1e3,
                  c.s.seconds * 1e3, c.d.seconds / c.s.seconds, static_cast<long long>(c.d.rows),
                  static_cast<long long>(c.s.rows));
    }
  }
  std::printf("\n");
  for (const TCase& c : cases)
    std::printf("%s\n    Dorv:   %s\n    SQLite: %s\n", c.name.c_str(), c.dorv.c_str(), c.sqlite.c_str());
}

// Cases whose two sides must select the same rows and do not; a wrong filter result is a failure.
int CountMismatches(const std::vector<TCase>& cases) {
  int n = 0;
  for (const TCase& c : cases) {
    if (!c.sameRows || c.s.rows < 0 || c.d.rows == c.s.rows) continue;
    std::fprintf(stderr, "filter_suite_bench: %s: Dorv selects %lld rows, SQLite %lld\n", c.name.c_str(),
                 static_cast<long long>(c.d.rows), static_cast<long long>(c.s.rows));
    ++n;
  }
  return n;
}

}  // namespace

int main() {
  try {
    std::vector<TCase> cases;
    constexpr int kRuns = 5;

    std::fprintf(stderr, "loading %d rows and %d texts of about %zu bytes...\n", kRows, kTexts, kTextBytes);
    TSqlite sql;
    LoadSqliteNumbers(sql);
    TDorv dorv;
    auto numbers = dorv.Open("Numbers", NumbersStructure());
    LoadDorvNumbers(*numbers);

    const std::vector<std::array<std::string, 3>> numberCases = {
        {"equality, indexed k", "k = 1234", "SELECT id FROM t WHERE k = 1234"},
        {"range, indexed k (BETWEEN)", "k BETWEEN 2000 AND 2099", "SELECT id FROM t WHERE k BETWEEN 2000 AND 2099"},
        {"range, indexed k (>= AND <)", "k >= 2000 AND k < 2100", "SELECT id FROM t WHERE k >= 2000 AND k < 2100"},
        {"equality, unindexed v", "v = 1234", "SELECT id FROM t WHERE v = 1234"},
        {"prefix Name = 'Smi*' / LIKE", "Name = 'Smi*'", "SELECT id FROM t WHERE name LIKE 'Smi%'"},
        {"Name LIKE 'Smi%' both sides", "Name LIKE 'Smi%'", "SELECT id FROM t WHERE name LIKE 'Smi%'"},
    };
    for (const auto& [name, filter, query] : numberCases) {
      if (!Wanted(name)) continue;
      TCase c{name, filter, query, {}, {}};
      c.d = Measure(kRuns, [&] { return DorvCount(*numbers, filter); });
      c.s = Measure(kRuns, [&, q = query] { return sql.Ids(q); });
      cases.push_back(std::move(c));
    }
    numbers.reset();

    const TTextCorpus corpus(kTexts);
    const bool fts5 = sql.HasFts5();
    if (!fts5) std::fprintf(stderr, "this SQLite has no FTS5: the MATCH cases are left out\n");
    // Loading is timed once: the memos with their Sys Text keys against the rows with FTS5.
    TCase load{"Sys Text insertion, " + std::to_string(kTexts) + " memos / FTS5", "InsertRecord with Sys Text",
               "INSERT rows, then FTS5 INSERT ... SELECT", {}, {}};
    load.s = Measure(1, [&] {
      LoadSqliteTexts(sql, corpus, fts5);
      return int64_t(corpus.texts.size());
    });
    auto plain = dorv.Open("BookPlain", BookStructure(false));
    LoadDorvTexts(*plain, corpus);
    // The word-index cases (and their long load) run only when asked for.
    const bool wordCases = Wanted("Sys Text");
    auto indexed = dorv.Open("BookWords", BookStructure(true));
    if (wordCases) {
      load.d = Measure(1, [&] {
        LoadDorvTexts(*indexed, corpus);
        indexed->Table()->FlushBuffers({.Trim = true, .ForceDataHeader = true, .ForceIndexHeader = true});
        return int64_t(corpus.texts.size());
      });
      if (!fts5) load.s.rows = -1;
      cases.push_back(std::move(load));
    }
    // A common word, a rarer one, and two words together (both must occur).
    const std::string common = corpus.words[40];
    const std::string rare = corpus.words[corpus.baseWords * 3 / 4];
    const std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
        {common, {common}}, {rare, {rare}}, {common + " " + rare, {common, rare}}};
    const int kTextRuns = EnvCount("DORV_BENCH_TEXT_RUNS", 3);
    {
      // Record insertion leaves the records dirty in the record cache; reading them all once, as
      // a record-by-record filter does, is measured in that state first, then after a flush.
      const std::string filter = "TEXTSEARCH('" + common + "' IN body)";
      TCase dirty{"TEXTSEARCH '" + common + "' per record, unflushed", filter, "(no SQLite side)", {}, {}};
      if (Wanted(dirty.name)) {
        dirty.d = Measure(1, [&] { return DorvCount(*plain, filter); });
        cases.push_back(std::move(dirty));
      }
      for (TDataCursor* c : {plain.get(), indexed.get()})
        c->Table()->FlushBuffers({.Trim = true, .ForceDataHeader = true, .ForceIndexHeader = true});
    }
    for (const auto& [search, words] : searches) {
      const std::string filter = "TEXTSEARCH('" + search + "' IN body)";
      std::string like = "SELECT id FROM book WHERE";
      for (size_t i = 0; i < words.size(); ++i) like += (i ? " AND" : "") + std::string(" body LIKE '%") + words[i] + "%'";
      const std::string match = "SELECT rowid FROM bookfts WHERE bookfts MATCH '" + search + "'";
      TCase byRecord{"TEXTSEARCH '" + search + "' per record / LIKE", filter, like, {}, {}, false};
      TCase byWords{"TEXTSEARCH '" + search + "' Sys Text / FTS5", filter, match, {}, {}};
      if (Wanted(byRecord.name)) {
        byRecord.d = Measure(kTextRuns, [&] { return DorvCount(*plain, filter); });
        byRecord.s = Measure(kTextRuns, [&] { return sql.Ids(like); });
        cases.push_back(std::move(byRecord));
      }
      if (fts5 && wordCases && Wanted(byWords.name)) {
        byWords.d = Measure(kTextRuns, [&] { return DorvCount(*indexed, filter); });
        byWords.s = Measure(kTextRuns, [&] { return sql.Ids(match); });
        cases.push_back(std::move(byWords));
      }
    }
    std::printf("rows %d, texts %d; ratio = Dorv time / SQLite time (median of %d runs, texts %d)\n", kRows, kTexts,
                kRuns, kTextRuns);
    PrintTable(cases);
    if (CountMismatches(cases) > 0) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filter_suite_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
