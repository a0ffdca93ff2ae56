/*
 * Writes elapsed time and a state to a stream, either redrawing one line in place or appending a
 * line for each change of state. Show sets drawn_ in live mode and Done erases only a drawn line,
 * so the destructor writes nothing after an explicit Done.
 */
#include "progress.h"

#include <utility>

namespace bek::cli {

ProgressLine::ProgressLine(std::FILE* out, bool live, std::string label)
    : out_(out), live_(live), label_(std::move(label)) {}

ProgressLine::~ProgressLine() { Done(); }

std::string ProgressLine::Seconds(int64_t elapsed_ms) {
  if (elapsed_ms < 0) elapsed_ms = 0;
  // Tenths are cut, not rounded: 12399 ms gives 12 and 123 % 10 = 3, so "12.3 s".
  return std::to_string(elapsed_ms / 1000) + "." +
         std::to_string(elapsed_ms / 100 % 10) + " s";
}

void ProgressLine::Show(int64_t elapsed_ms, const std::string& state) {
  if (live_) {
    // Carriage return and erase-line: the line is redrawn in place.
    std::fprintf(out_, "\r\033[K%s: %s  %s", label_.c_str(),
                 Seconds(elapsed_ms).c_str(), state.c_str());
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  if (state == last_state_) return;
  last_state_ = state;
  std::fprintf(out_, "%s: %s  %s\n", label_.c_str(),
               Seconds(elapsed_ms).c_str(), state.c_str());
  std::fflush(out_);
}

void ProgressLine::Done() {
  if (live_ && drawn_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace bek::cli
