/*
 * Keeps data and length in step, and the key zero-terminated.
 */
#include "async/token_result.h"

#include <algorithm>

namespace bek {

CTokenResult::CTokenResult() = default;

CTokenResult::~CTokenResult() = default;

void CTokenResult::SetData(std::unique_ptr<unsigned char[]> data,
                           int32_t length) {
  // An array passed with length 0 is freed, not kept.
  if (!data || length <= 0) {
    data_.reset();
    length_ = 0;
    return;
  }
  data_ = std::move(data);
  length_ = length;
}

void CTokenResult::SetKey(std::string_view field) {
  // Without this, "xy" set after "abcd" would leave "xycd".
  key_.fill(0);
  const size_t count = std::min(field.size(), static_cast<size_t>(kKeySize));
  std::copy_n(field.begin(), count, key_.begin());
}

}  // namespace bek
