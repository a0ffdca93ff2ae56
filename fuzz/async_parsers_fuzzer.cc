// Feeds arbitrary response bodies to the three async response parsers, and
// through a token's ParseResponse, and checks what a token would then hand
// on: data only within the frame, key first, the task rewritten only by a
// pending answer to a query, and never a read outside the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "async/token.h"
#include "async/token_parser.h"
#include "async/token_result.h"
#include "request/bek_task.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The same body as the answer to a task of `cmd`, the way the poll manager
// hands it to a token.
void CheckParseResponse(int32_t cmd, const std::string& field,
                        const uint8_t* data, int32_t length) {
  const std::vector<std::string> params = {"s", "b", "a", field};
  bek::CBEKTask task(nullptr);
  task.SetCmd(cmd);
  task.SetParams(params);
  bek::CToken token(nullptr);
  token.Bind(&task);
  const int32_t status = token.ParseResponse(data, length);
  Check(status >= 0 && status <= 8);
  const bek::CTokenResult& result = token.GetResult();
  Check((result.data() == nullptr) == (result.length() == 0));
  Check(task.IsFinished() == (status == bek::kTokenReady));
  if (cmd == 4 && status == bek::kTokenPending) {
    // ConvertToCheck: an asynccheck for the query id, same P0 to P2.
    Check(task.GetCmd() == 5);
    Check(task.GetParams().size() == 4);
    Check(task.GetParams()[3] == token.GetQueryId());
    Check(task.GetParams()[0] == "s" && task.GetParams()[2] == "a");
  } else {
    Check(task.GetCmd() == cmd);
    Check(task.GetParams() == params);
  }
  const bek::Block copy = token.CopyData();
  Check(copy.length() == result.length());
  Check(copy.has_data() == (result.length() != 0));
  if (copy.has_data()) {
    Check(std::memcmp(copy.data(), result.data(), copy.length()) == 0);
  }
  // A second answer replaces the first one's data, with the task's current
  // command deciding the parser.
  const int32_t again = token.ParseResponse(data, length);
  Check(again >= 0 && again <= 8);
  Check((result.data() == nullptr) == (result.length() == 0));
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
    CheckParseResponse(cmd, field, data, length);
  }
  return 0;
}
