// A fresh folder below the temporary directory for one test, removed with everything in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/os/OsFileSystem.h"
#include "platform/os/OsThread.h"

namespace dorv::test {

class TTestDir {
 public:
  TTestDir() {
    static std::atomic<int> counter{0};
    path_ = os::TempDirectory() + "dorv-test-" + std::to_string(os::CurrentThreadId()) + "-" +
            std::to_string(counter++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TTestDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TTestDir(const TTestDir&) = delete;
  TTestDir& operator=(const TTestDir&) = delete;

  const std::string& Path() const { return path_; }
  // A name inside the folder, written with the engine's separator.
  std::string Engine(const std::string& name) const { return path_ + "\\" + name; }
  std::string Native(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dorv::test
