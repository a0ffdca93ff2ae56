// The constructor, destructor and CreateTask of CBEKItem. The command
// operations live beside their subsystems (commands/, async/).
#include "request/bek_item.h"

#include <new>

#include "request/bek_task.h"

namespace bek {

CBEKItem::CBEKItem(CBEKMgr* owner) : owner_(owner) {}

CBEKItem::~CBEKItem() = default;

bool CBEKItem::CreateTask(std::string_view text,
                          std::unique_ptr<CBEKTask>& task) {
  task.reset();
  try {
    auto created = std::make_unique<CBEKTask>(this);
    if (!created->Parse(text)) return false;
    task = std::move(created);
    return true;
  } catch (...) {
    // Only the allocation of the task itself can throw here (Parse does
    // not); a failed request leaves no task behind.
    return false;
  }
}

}  // namespace bek
