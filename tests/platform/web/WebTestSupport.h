// Helpers shared by the framework's tests: a scratch application folder and a small form.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/web/AppForm.h"
#include "platform/web/Session.h"

namespace dorv::webtest {

// Owns a randomly named folder under the system's temporary directory and deletes it with its
// contents on destruction. Copying is disabled, since two owners would delete the same folder.
class TScratchDir {
 public:
  TScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("dorv-web-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TScratchDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  // Ends in a slash, so callers append a file name directly.
  std::string Path() const { return path_.string() + "/"; }
  void Write(const std::string& relative, const std::string& text) const {
    std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

class TTestForm : public TWebAppForm {
 public:
  TTestForm() : TWebAppForm("TestForm") { LayoutMgr = &processor; }
  TWebTemplateProcessorHTML processor;
};

// Returns the text between the first from and the next to after it: "a=[1] b=[2]" with "[" and "]"
// gives "1". Empty if either mark is missing.
inline std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  std::size_t a = text.find(from);
  if (a == std::string::npos) return std::string();
  a += from.size();
  std::size_t b = text.find(to, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

// A data object that reports when the framework frees it.
class TProbeData : public TWebUserSessionBase {
 public:
  explicit TProbeData(std::atomic<int>& freed) : freed_(freed) {}
  ~TProbeData() override { ++freed_; }

 private:
  // Held by reference, so the counter must outlive the session that owns this object.
  std::atomic<int>& freed_;
};

}  // namespace dorv::webtest
