#include "request/bek_task.h"

#include <bekobj/bekobj.h>

#include <bitset>
#include <cstring>
#include <utility>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "xml/xml_doc.h"
#include "xml/xml_reader.h"

namespace bek {
namespace {

bool IsElementNamed(pugi::xml_node node, const char* name) {
  return node.type() == pugi::node_element &&
         std::strcmp(node.name(), name) == 0;
}

// The index i for which "P%d" formats exactly `name`, when i < count;
// otherwise -1. "P%d" writes no sign and no leading zero, so "P01" and
// "P-1" name no parameter, just as the path /Request/Parameters/P1 does not
// select them.
int32_t ParamIndex(const char* name, int32_t count) {
  if (name[0] != 'P' || name[1] < '0' || name[1] > '9') return -1;
  if (name[1] == '0' && name[2] != '\0') return -1;
  int32_t index = 0;
  for (const char* c = name + 1; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    index = index * 10 + (*c - '0');
    // count <= kMaxRequestParams, so this also keeps index from overflowing.
    if (index >= count) return -1;
  }
  return index;
}

// Reads the parameters of a request whose root element is `root` the way
// the paths /Request/Parameters/@Count and /Request/Parameters/P<i> select
// them, by one walk over the children instead of one XPath evaluation per
// path. Each path selects the first match in document order: every
// Parameters child of a root named Request, in order, and within one, its
// children in order. So Count is the Count attribute of the first Parameters
// element that has one, and parameter i the text of the first P<i> in that
// order. True with `params` replaced, or false for a Count out of range.
bool ReadParams(pugi::xml_node root, std::vector<std::string>& params) {
  params.clear();
  if (!IsElementNamed(root, "Request")) return true;
  const char* count_text = nullptr;
  for (pugi::xml_node p = root.first_child(); p && count_text == nullptr;
       p = p.next_sibling()) {
    if (!IsElementNamed(p, "Parameters")) continue;
    if (const pugi::xml_attribute a = p.attribute("Count")) {
      count_text = a.value();
    }
  }
  int32_t count = 0;
  // No Count, or one that is not read as a number: no parameters.
  if (count_text == nullptr || !ReadLenientInt(count_text, count)) return true;
  if (count < 0 || count > kMaxRequestParams) return false;
  params.resize(static_cast<size_t>(count));
  std::bitset<kMaxRequestParams> found;
  for (pugi::xml_node p = root.first_child(); p; p = p.next_sibling()) {
    if (!IsElementNamed(p, "Parameters")) continue;
    for (pugi::xml_node child = p.first_child(); child;
         child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      const int32_t index = ParamIndex(child.name(), count);
      if (index < 0 || found[static_cast<size_t>(index)]) continue;
      found[static_cast<size_t>(index)] = true;
      AppendNodeText(child, params[static_cast<size_t>(index)]);
    }
  }
  return true;
}

}  // namespace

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
    if (!ReadParams(root.Node(), params)) return false;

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
