// Pieces several benchmarks build their fixtures from: temporary names, row counts, the
// tables and indexes they load, and the small SQLite calls of their peers.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/base/KeyEncoding.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Keys.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/TableStructure.h"

namespace dorv::bench {

// A fresh path below /tmp per call: /tmp/dorv-<bench>-bench-<pid>-<n><suffix>.
inline std::string TempPath(const char* bench, const char* suffix) {
  static std::atomic<int> counter{0};
  return std::string("/tmp/dorv-") + bench + "-bench-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter) + suffix;
}

// DORV_BENCH_ROWS overrides the row count for quick runs.
inline int32_t BenchRows(int32_t fallback) {
  const char* rows = std::getenv("DORV_BENCH_ROWS");
  return rows ? std::atoi(rows) : fallback;
}

// Distinct names in a scattered order, so that inserts land all over the tree.
inline std::string ScatteredName(int i) {
  return "name" + std::to_string((int64_t(i) * 7919) % 1000003);
}

// Runs one SQLite statement whose outcome the benchmark does not check.
inline void Exec(sqlite3* db, const std::string& sql) {
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The book table: auto-increment id, a 100-byte file name and a memo text (a 120-byte record).
inline TTableStructure BookStructure() {
  TTableStructure s;
  s.fields.push_back(TFieldDesc::Make(1, "id", field_type::kInteger, field_subtype::kAutoInc));
  s.fields.push_back(TFieldDesc::Make(2, "pdfname", field_type::kString, 0, 100));
  s.fields.push_back(TFieldDesc::Make(3, "text", field_type::kBlob, field_subtype::kMemo));
  return s;
}

// One engine index file with unique index 1 over 5-byte integer keys (the book table's
// primary key), with a 64 MiB cache like the SQLite peers get.
class TIntKeyIndex {
 public:
  static constexpr int kKeyLength = 5;  // presence byte + 32-bit integer
  static constexpr int64_t kCacheBytes = 64LL << 20;

  TIntKeyIndex(const std::string& fileName, bool inMemory) : file_(&host_), active_(file_) {
    file_.SetFileName(fileName);
    file_.SetInMemory(inMemory);
    file_.SetExclusive(true);
    file_.CreateFile();
    uint8_t d[index_desc::kSize]{};
    le::PutU16(d + index_desc::kKeyLength, kKeyLength);
    d[index_desc::kUnique] = 1;
    file_.SetDescriptor(1, d);
    file_.SetIndexCount(1);
    TKeyOrder order;
    order.indexNumber = 1;
    order.keyLength = kKeyLength;
    order.unique = true;
    active_.Select(order);
  }
  ~TIntKeyIndex() {
    file_.Close();
    file_.DeleteFile();
  }
  TIntKeyIndex(const TIntKeyIndex&) = delete;
  TIntKeyIndex& operator=(const TIntKeyIndex&) = delete;

  static void Key(int32_t v, uint8_t* key) {
    key[0] = 1;
    EncodeInt32Key(v, key + 1);
  }
  void Insert(int32_t v) {
    uint8_t key[kKeyLength];
    Key(v, key);
    active_.InsertKey(key, v + 1);
  }
  bool Find(int32_t v) {
    uint8_t key[kKeyLength];
    Key(v, key);
    return active_.FindKey(key) && active_.CurrentValue() == v + 1;
  }
  void Flush() {
    file_.WriteDirtyPages(false);
    file_.WriteHeader(false);
  }

 private:
  struct THost : TTableFilesOwner {
    bool ShortReadAllowed() const override { return true; }
    int64_t IndexBufferBytes() const override { return kCacheBytes; }
  };
  THost host_;
  TIndexFile file_;
  TActiveIndex active_;
};

// An in-memory table created from `s` and opened exclusively through a cursor, in a session
// whose index cache is large enough for the table, as a server session would configure it.
// The record cache keeps its default size: it is a sorted list, cheap only while small.
struct TMemoryCursorTable {
  TDataSession session;
  TDataDirectory* dir = nullptr;
  std::unique_ptr<TDataCursor> cursor;

  TMemoryCursorTable(const std::string& name, const TTableStructure& s) {
    TBufferLimits limits;
    limits.IndexBufferBytes = 256 << 20;
    session.SetBufferLimits(limits);
    dir = session.OpenDirectory("Memory", "");
    TDataTable* table = nullptr;
    dir->CreateTable(name, true, false, s, table);
    dir->CloseTable(table);
    cursor = std::make_unique<TDataCursor>(dir);
    cursor->SetTableName(name);
    cursor->SetInMemory(true);
    cursor->SetExclusive(true);
    cursor->Open();
  }

  // The key order of index `n`, for loading keys the way record maintenance does.
  TKeyOrder Order(int n) const {
    TKeyOrder o;
    o.Load(n, cursor->Table()->IndexFile().Descriptor(n), [&](int number) -> const uint8_t* {
      for (const TFieldDesc& f : cursor->FieldDescs())
        if (f.Number() == number) return f.data();
      return nullptr;
    });
    return o;
  }
};

}  // namespace dorv::bench
