#include "request/bek_task.h"

#include <bekobj/bekobj.h>

#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request/bek_item.h"
#include "request/bek_mgr.h"
#include "xml/descendants.h"
#include "xml/simple_document_scan.h"
#include "xml/unambiguous_walk.h"
#include "xml/xml_doc.h"
#include "xml/xml_reader.h"

namespace bek {
namespace {

// Requests up to this size are parsed from a copy on the stack.
constexpr size_t kInPlaceBytes = 2048;

// The index i for which "P%d" formats exactly `name`, when i is below
// kMaxRequestParams (no Count reaches a higher one); otherwise -1. "P%d"
// writes no sign and no leading zero, so "P01" and "P-1" name no parameter,
// just as the path /Request/Parameters/P1 does not select them.
int32_t ParamIndex(std::string_view name) {
  if (name.size() < 2 || name[0] != 'P' || name[1] < '0' || name[1] > '9') {
    return -1;
  }
  // P0 to P9, nearly every parameter.
  static_assert(kMaxRequestParams > 9);
  if (name.size() == 2) return name[1] - '0';
  if (name[1] == '0' && name.size() != 2) return -1;
  int32_t index = 0;
  for (const char c : name.substr(1)) {
    if (c < '0' || c > '9') return -1;
    index = index * 10 + (c - '0');
    // Also keeps index from overflowing.
    if (index >= kMaxRequestParams) return -1;
  }
  return index;
}

// Reads a request from the nodes of its document in document order, each
// with its depth (0 for the root element): during the load's one walk over
// a pugixml document (WalkUnambiguousNodes), or during the scan of a plain one
// (ScanSimpleDocument), which gives the same nodes. It reads them the way
// GetAttributeInt reads Cmd and the paths /Request/Parameters/@Count and
// /Request/Parameters/P<i> select the parameters. Each path selects the
// first match in document order: every Parameters child of a root named
// Request, in order, and within one, its children in order. So Count is the
// Count attribute of the first Parameters element that has one, and
// parameter i the text of the first P<i> in that order. Count may come after
// the P elements (a later Parameters element), so until Count is known every
// first P<i> is read; once it is, the list takes its final size and only P0
// to P<Count-1> are read.
class RequestReader {
 public:
  // An element; `attributes.Find(name)` gives the value of its attribute
  // `name`, if any.
  template <typename Attributes>
  void Element(int depth, std::string_view name,
               const Attributes& attributes) {
    // Elements inside a child of Parameters only hold text for it.
    if (depth > 2) return;
    reading_ = nullptr;
    switch (depth) {
      case 0:
        // There is one top-level element: both the walk and the scan
        // reject a second one.
        cmd_text_ = attributes.Find("Cmd");
        is_request_ = name == "Request";
        break;
      case 1:
        in_parameters_ = is_request_ && name == "Parameters";
        if (in_parameters_ && !count_text_) {
          count_text_ = attributes.Find("Count");
          if (count_text_) ReadCount();
        }
        break;
      default: {
        if (!in_parameters_) break;
        // P0 to P9, nearly every parameter, read here without a call.
        const int32_t index =
            name.size() == 2 && name[0] == 'P' && name[1] >= '0' &&
                    name[1] <= '9'
                ? name[1] - '0'
                : ParamIndex(name);
        if (index < 0 || index >= limit_ ||
            found_[static_cast<size_t>(index)]) {
          break;
        }
        found_[static_cast<size_t>(index)] = true;
        // Before Count is known the list grows to the highest index seen.
        if (params_.size() <= static_cast<size_t>(index)) {
          params_.resize(static_cast<size_t>(index) + 1);
        }
        reading_ = &params_[static_cast<size_t>(index)];
        break;
      }
    }
  }

  // Text or CDATA. Inside a child of Parameters all of it, at any depth,
  // belongs to the parameter being read, if any.
  void Text(int depth, std::string_view text) {
    if (depth > 2) {
      if (reading_ != nullptr) reading_->append(text);
      return;
    }
    reading_ = nullptr;
  }

  // A node of any other kind.
  void Other(int depth) {
    if (depth <= 2) reading_ = nullptr;
  }

  // After a walk or scan that accepted the document: true with `cmd` and
  // `params` set, false for a missing or unreadable Cmd and for a Count out
  // of range (`why` then says which).
  bool Finish(int32_t& cmd, std::vector<std::string>& params,
              CBEKTask::Rejection& why) {
    if (!cmd_text_) {
      why = CBEKTask::Rejection::kNoCmd;
      return false;
    }
    if (!ReadStrictInt(*cmd_text_, cmd)) {
      why = CBEKTask::Rejection::kBadCmd;
      return false;
    }
    if (!count_in_range_) {
      why = CBEKTask::Rejection::kBadCount;
      return false;
    }
    params.clear();
    // No Count, or one that is not read as a number: no parameters.
    if (!count_read_) return true;
    params_.resize(static_cast<size_t>(limit_));
    params = std::move(params_);
    return true;
  }

 private:
  // Reads count_text_, the one Count of the request. From here on only the
  // parameters below it are read, into a list of its final size.
  void ReadCount() {
    int32_t count = 0;
    if (!ReadLenientInt(*count_text_, count)) {
      limit_ = 0;
      return;
    }
    if (count < 0 || count > kMaxRequestParams) {
      count_in_range_ = false;
      limit_ = 0;
      return;
    }
    count_read_ = true;
    limit_ = count;
    // Text read into parameters above Count before it was known is dropped.
    params_.resize(static_cast<size_t>(count));
  }

  // Views into the document's text, which outlives the reader.
  std::optional<std::string_view> cmd_text_;
  std::optional<std::string_view> count_text_;
  // Whether count_text_ was read as a number, and if so whether it is in
  // range; limit_ is then that number. Before a Count is seen every index
  // is read.
  bool count_read_ = false;
  bool count_in_range_ = true;
  int32_t limit_ = kMaxRequestParams;
  bool is_request_ = false;
  // The last element seen at depth 1 is a Parameters child of a Request
  // root. (Only elements have children, so nodes at depth 2 are children of
  // that element.)
  bool in_parameters_ = false;
  // The parameter that text below depth 2 goes to, or null.
  std::string* reading_ = nullptr;
  // Every P<i> read so far, by index; found_[i] once the first P<i> is read.
  std::vector<std::string> params_;
  std::bitset<kMaxRequestParams> found_;
};

}  // namespace

CBEKTask::CBEKTask(CBEKItem* item) : item_(item) {}

CBEKTask::~CBEKTask() = default;

void* CBEKTask::operator new(std::size_t size, std::align_val_t align) {
  const auto boundary = static_cast<std::uintptr_t>(align);
  // At least a word below the task for the allocation's address: the first
  // boundary past that word is at most `boundary` bytes in.
  void* const block = std::malloc(size + static_cast<std::size_t>(boundary));
  if (block == nullptr) throw std::bad_alloc();
  const std::uintptr_t start =
      (reinterpret_cast<std::uintptr_t>(block) + sizeof(void*) + boundary - 1) &
      ~(boundary - 1);
  void* const task = reinterpret_cast<void*>(start);
  static_cast<void**>(task)[-1] = block;
  return task;
}

void CBEKTask::operator delete(void* task, std::align_val_t) noexcept {
  if (task != nullptr) std::free(static_cast<void**>(task)[-1]);
}

bool CBEKTask::Parse(std::string_view text, Rejection* why) {
  Rejection rejection = Rejection::kNotXml;
  const bool accepted = [&] {
    if (text.size() > kMaxRequestBytes) {
      rejection = Rejection::kTooLong;
      return false;
    }
    try {
      // Takes what `reader` read, once the whole document was accepted.
      const auto take = [this, &rejection](RequestReader& reader) {
        int32_t cmd = 0;
        std::vector<std::string> params;
        if (!reader.Finish(cmd, params, rejection)) return false;
        cmd_ = cmd;
        params_ = std::move(params);
        return true;
      };
      {
        // Most requests are plain documents, read straight from the text. A
        // reader that saw events of a text the scan then declined is
        // dropped.
        RequestReader reader;
        if (ScanSimpleDocument(text, reader)) return take(reader);
      }
      // Any other is loaded with pugixml. The document lives only for this
      // call and no element of it leaves this scope, so it needs no shared
      // holder (CXmlDoc) and lives on the stack. A typical request fits in
      // `copy`: the document then parses that copy in place instead of
      // taking a copy of its own from the heap. `copy` is declared first so
      // that it outlives the document.
      char copy[kInPlaceBytes];
      pugi::xml_document doc;
      if (text.size() <= sizeof(copy)) {
        std::memcpy(copy, text.data(), text.size());
        if (!LoadDocumentInPlace(copy, text.size(), doc)) return false;
      } else if (!LoadDocument(text, doc)) {
        return false;
      }
      RequestReader reader;
      return WalkUnambiguousNodes(doc, reader) && take(reader);
    } catch (...) {
      // std::bad_alloc or anything else: a rejection.
      rejection = Rejection::kNoMemory;
      return false;
    }
  }();
  if (!accepted && why != nullptr) *why = rejection;
  return accepted;
}

const char* CBEKTask::RejectionText(Rejection why) {
  switch (why) {
    case Rejection::kTooLong:
      return "request text too long";
    case Rejection::kNotXml:
      return "not XML";
    case Rejection::kNoCmd:
      return "no Cmd";
    case Rejection::kBadCmd:
      return "bad Cmd";
    case Rejection::kBadCount:
      return "Count out of range";
    case Rejection::kNoMemory:
      break;
  }
  return "out of memory";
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
  std::stop_source exchange(std::nostopstate);
  {
    MutexLock lock(flag_lock_);
    cancelled_ = 1;
    exchange = exchange_stop_;
  }
  // Outside the lock: the stop wakes the exchange's transfer loop.
  exchange.request_stop();
}

bool CBEKTask::IsReleased() const {
  MutexLock lock(flag_lock_);
  return released_ != 0;
}

void CBEKTask::SetReleased() {
  std::stop_source exchange(std::nostopstate);
  {
    MutexLock lock(flag_lock_);
    released_ = 1;
    exchange = exchange_stop_;
  }
  exchange.request_stop();
}

void CBEKTask::BeginExchange(const std::stop_source& stop) {
  bool withdrawn = false;
  {
    MutexLock lock(flag_lock_);
    exchange_stop_ = stop;
    withdrawn = cancelled_ != 0 || released_ != 0;
  }
  // Withdrawn between the caller's look at the flags and here.
  if (withdrawn) std::stop_source(stop).request_stop();
}

void CBEKTask::EndExchange() {
  std::stop_source ended(std::nostopstate);
  MutexLock lock(flag_lock_);
  ended.swap(exchange_stop_);
  // `ended`, declared before the lock, lets go of the stop state after it.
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
