#pragma once
// Shared pieces of the shell tests: a disk folder per test with a book table in it, and a
// runner for the dorvdb binary.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "engine/cursor/BlobBuffers.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv::test {

using Bytes = std::vector<uint8_t>;

struct TRunResult {
  int exitCode;
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Runs the dorvdb binary with shell-quoted arguments, capturing both output streams. `shell` is
// run first in the same shell (a limit, say).
inline TRunResult RunDorvdb(const std::string& args, const std::string& scratch, const std::string& shell = "") {
  const std::string out = scratch + "/stdout.txt";
  const std::string err = scratch + "/stderr.txt";
  const std::string command = shell + std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " >" + out + " 2>" + err;
  int status = std::system(command.c_str());
  TRunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

// A fresh folder with the book table "Books" (id, pdfname, text; a secondary index on pdfname)
// holding a few records and one BLOB block.
class BookFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    char pattern[] = "/tmp/dorv-tools-XXXXXX";
    folder = mkdtemp(pattern);
    table = folder + "/Books";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  static TTableStructure Structure() {
    TTableStructure s = BookStructure();
    s.description = "The guide book";
    TIndexDesc byName;
    byName.SetName("ByName");
    byName.SetKeyFields({2});
    byName.SetKeyLength(102 + 4);  // presence byte and 101 characters, then the record identity
    byName.SetCaseInsensitive(true);
    byName.SetCompression(TKeyCompression::kFull);
    s.secondaryIndexes.push_back(byName);
    return s;
  }

  // Creates Books with `records` records (pdfname "doc<n>.pdf", the first with a text) through
  // the cursor's record maintenance, so that every index holds them.
  void CreateBooks(int records) {
    TDataSession session;
    TDataDirectory* dir = session.OpenDirectory("Books", folder);
    TDataTable* t = nullptr;
    ASSERT_NO_THROW(dir->CreateTable("Books", false, false, Structure(), t));
    ASSERT_NO_THROW(dir->CloseTable(t));
    {
      TDataCursor cursor(dir);
      cursor.SetTableName("Books");
      cursor.SetExclusive(true);
      cursor.Open();
      std::vector<uint8_t> image(size_t(cursor.RecordSize()));
      for (int n = 1; n <= records; ++n) {
        cursor.InitRecord(image.data());
        const std::string name = "doc" + std::to_string(n) + ".pdf";
        cursor.SetField(2, image.data(), name.c_str());
        if (n == 1) {
          const std::string text = "Chapter one of the guide";
          uint32_t size = 0;
          ASSERT_EQ(cursor.OpenBlob(3, image.data(), TBlobOpenMode::kWrite, size), 0);
          ASSERT_EQ(cursor.WriteBlob(3, image.data(), 0, uint32_t(text.size()), text.data()), 0);
        }
        cursor.InsertRecord(image.data(), false);
      }
      cursor.Close();
    }
    session.CloseDirectory(dir);
  }

  std::string File(const std::string& name) const { return folder + "/" + name; }

  std::string folder;
  std::string table;  // folder + "/Books"
};

}  // namespace dorv::test
