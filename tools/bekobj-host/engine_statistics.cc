#include "engine_statistics.h"

#include <bekobj/bekobj.h>

#include <cstddef>

namespace bek::host {

std::string EngineStatistics() {
  std::string text(8192, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int length =
        BEKGetStatistics(text.data(), static_cast<int>(text.size()));
    if (length <= 0) return std::string();
    if (length < static_cast<int>(text.size())) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    // Cut: more room than the full length, for what a request adds meanwhile.
    text.assign(static_cast<std::size_t>(length) + 4096, '\0');
  }
  return std::string();
}

}  // namespace bek::host
