// Feeds arbitrary response bodies to the three async response parsers and
// checks what a token would then hand on: data only within the frame, key
// first, and never a read outside the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "async/token_parser.h"
#include "async/token_result.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const int32_t length = static_cast<int32_t>(size);
  // The key comes from the first bytes, as a field identifier would.
  const std::string field(reinterpret_cast<const char*>(data),
                          size < 6 ? size : 6);
  for (int32_t cmd = 3; cmd <= 7; ++cmd) {
    std::unique_ptr<bek::CTokenParser> parser = bek::CreateParser(cmd);
    if (!parser) {
      Check(cmd < 4 || cmd > 6);
      continue;
    }
    bek::CTokenResult result;
    result.SetKey(field);
    const bool ok = parser->Parse(data, length, result);
    const int32_t status = ok ? result.status() : bek::kTokenFailed;
    Check(status >= 0 && status <= 8);
    Check((result.data() == nullptr) == (result.length() == 0));
    if (result.length() != 0) {
      // Data comes only from a ready response to a query or a check and is
      // key + payload, so it is no longer than the body minus the header
      // plus the key.
      Check(ok && cmd != 6);
      Check(result.length() >= bek::CTokenResult::kKeySize);
      Check(result.length() <= length - 4);
      Check(std::memcmp(result.data(), result.key(),
                        bek::CTokenResult::kKeySize) == 0);
      Check(std::memcmp(result.data() + bek::CTokenResult::kKeySize, data + 8,
                        result.length() - bek::CTokenResult::kKeySize) == 0);
      // What CopyData would hand out.
      std::unique_ptr<unsigned char[]> copy(new unsigned char[result.length()]);
      std::memcpy(copy.get(), result.data(), result.length());
    }
    Check(result.query_id().size() <= size);
    if (!result.query_id().empty()) Check(cmd == 4 && status == 2);
  }
  return 0;
}
