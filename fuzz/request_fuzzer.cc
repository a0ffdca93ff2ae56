// Arbitrary bytes as a client request: CreateTask must answer true or false,
// never crash, over-read, leak or run away, and an accepted task must respect
// the bounds of request/bek_task.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "request/bek_item.h"
#include "request/bek_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No manager: Run does nothing.
  static bek::CBEKItem item(nullptr);
  std::unique_ptr<bek::CBEKTask> task;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ok = item.CreateTask(text, task);
  if (ok != (task != nullptr)) std::abort();
  if (task) {
    if (task->GetItem() != &item) std::abort();
    const auto& params = task->GetParams();
    if (params.size() > static_cast<size_t>(bek::kMaxRequestParams)) {
      std::abort();
    }
    size_t total = 0;
    for (const auto& param : params) total += param.size();
    // Parameter texts are taken from disjoint parts of the text.
    if (total > size) std::abort();
    if (task->Run() != 0) std::abort();
  }
  return 0;
}
