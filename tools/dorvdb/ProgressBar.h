#pragma once
// A progress bar redrawn in place on a terminal's standard error: "[####    ] 45% records".
// Without a stream it draws nothing, so commands hand it a stream only when it is a terminal.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

namespace dorv::tools {

class TProgressBar {
 public:
  explicit TProgressBar(std::ostream* out) : out_(out) {}
  ~TProgressBar() { Done(); }
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  // Redraws when the percentage or the stage changed.
  void Show(const std::string& stage, int64_t done, int64_t total) {
    if (!out_) return;
    const int percent = total > 0 ? int(std::min<int64_t>(done, total) * 100 / total) : 100;
    if (percent == last_ && stage == stage_) return;
    last_ = percent;
    stage_ = stage;
    const int filled = percent * kWidth / 100;
    *out_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kWidth - filled), ' ') << "] "
          << percent << "% " << stage << "\x1b[K" << std::flush;
    drawn_ = true;
  }
  // Ends the bar's line.
  void Done() {
    if (out_ && drawn_) *out_ << '\n' << std::flush;
    drawn_ = false;
  }

 private:
  static constexpr int kWidth = 40;
  std::ostream* out_;
  int last_ = -1;
  std::string stage_;
  bool drawn_ = false;
};

}  // namespace dorv::tools
