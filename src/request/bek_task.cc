#include "request/bek_task.h"

#include <bekobj/bekobj.h>

#include <cstdio>
#include <utility>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "xml/xml_doc.h"
#include "xml/xml_reader.h"

namespace bek {

CBEKTask::CBEKTask(CBEKItem* item) : item_(item) {}

CBEKTask::~CBEKTask() = default;

bool CBEKTask::Parse(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return false;
  try {
    // The document lives only for this call: `doc` holds it and is the
    // only holder, since no element handle leaves this scope.
    CXmlDoc doc;
    if (!doc.LoadXml(text)) return false;
    const XmlElement root = doc.GetRoot();

    int32_t cmd = 0;
    // Throws XmlConversionError for a Cmd that is not a number.
    if (!GetAttributeInt(root, "Cmd", cmd)) return false;

    std::vector<std::string> params;
    int32_t count = 0;
    if (GetNodeInt(root, "/Request/Parameters/@Count", count)) {
      if (count < 0 || count > kMaxRequestParams) return false;
      params.resize(static_cast<size_t>(count));
      char path[64];
      for (int32_t i = 0; i < count; ++i) {
        std::snprintf(path, sizeof(path), "/Request/Parameters/P%d",
                      static_cast<int>(i));
        // A missing element leaves the parameter empty.
        GetNodeText(root, path, params[static_cast<size_t>(i)]);
      }
    }

    cmd_ = cmd;
    params_ = std::move(params);
    return true;
  } catch (...) {
    // XmlConversionError, std::bad_alloc or anything else: a rejection.
    return false;
  }
}

int CBEKTask::Run() {
  if (item_ == nullptr) return 0;
  CBEKMgr* owner = item_->GetOwner();
  if (owner == nullptr) return 0;
  return owner->Process(this);
}

bool CBEKTask::IsCancelled() const {
  MutexLock lock(flag_lock_);
  return cancelled_ != 0;
}

void CBEKTask::SetCancelled() {
  MutexLock lock(flag_lock_);
  cancelled_ = 1;
}

bool CBEKTask::IsReleased() const {
  MutexLock lock(flag_lock_);
  return released_ != 0;
}

void CBEKTask::SetReleased() {
  MutexLock lock(flag_lock_);
  released_ = 1;
}

bool CBEKTask::IsFinished() const {
  MutexLock lock(flag_lock_);
  return finished_ != 0;
}

void CBEKTask::SetFinished() {
  MutexLock lock(flag_lock_);
  finished_ = 1;
}

bool CBEKTask::IsWithdrawn() const {
  MutexLock lock(flag_lock_);
  return cancelled_ != 0 || released_ != 0;
}

std::shared_ptr<IAsyncTask> CBEKTask::Share() {
  return weak_from_this().lock();
}

CommandResult CBEKTask::RunCommand(CHttpClient* client) {
  if (item_ == nullptr) return {NotPerformed, Block()};
  return item_->Dispatch(client, *this);
}

}  // namespace bek
