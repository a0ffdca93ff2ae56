#include "host_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace bek::host {

void Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line, so lines of several threads never interleave.
  const std::string line = std::string("bekobj-host: ") + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace bek::host
