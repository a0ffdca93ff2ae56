// A progress report for a long wait. On a terminal it is one line redrawn
// in place; elsewhere (a pipe, a file, a test) each change of state is one
// plain line, so logs stay readable.
#ifndef BEK_TOOLS_BEK_PROGRESS_H_
#define BEK_TOOLS_BEK_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace bek::cli {

// Used by one thread.
class ProgressLine {
 public:
  // `out` is not owned. `label` leads every line ("async BAL").
  ProgressLine(std::FILE* out, bool live, std::string label);
  ~ProgressLine();  // Done()

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Live: redraws the line. Plain: writes a line when `state` differs from
  // the last one written.
  void Show(int64_t elapsed_ms, const std::string& state);
  // Live: clears the line, so that what follows starts on a clean one.
  void Done();

  // "12.3 s".
  static std::string Seconds(int64_t elapsed_ms);

 private:
  std::FILE* const out_;
  const bool live_;
  const std::string label_;
  std::string last_state_;
  bool drawn_ = false;
};

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_PROGRESS_H_
