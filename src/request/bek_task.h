// A client request made into a task: command number, positional parameters,
// the client's cookie and three one-way flags.
//
// Request text:
//   <Request Cmd="3">
//     <Parameters Count="2"><P0>first</P0><P1>second</P1></Parameters>
//   </Request>
// Cmd is an attribute of the root element, whatever its name, and is
// required. The parameters are found by absolute paths below a root named
// Request; Parameters, Count and any P<i> may be missing (see Parse).
#ifndef BEKOBJ_REQUEST_BEK_TASK_H_
#define BEKOBJ_REQUEST_BEK_TASK_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async/async_task.h"
#include "base/mutex.h"

namespace bek {

class CBEKItem;
class CBEKMgr;
class CHttpClient;

// Why Parse rejected a request text.
enum class TaskRejection : int {
  kTooLong,
  kNotXml,
  kNoCmd,
  kBadCmd,
  kBadCount,
  kNoMemory,
};

// Largest Count a request may give; a larger one rejects the request. No
// command takes more than 5 parameters, so any count above that only leads
// to a BadParameters result; the bound leaves ample room above 5 while
// capping what a hostile request can make the engine allocate: one (possibly
// empty) string per index.
inline constexpr int32_t kMaxRequestParams = 256;

// Largest request text Parse accepts, in bytes; a longer one is rejected
// before it is parsed. Real requests are a few hundred bytes (identifiers,
// a password, a field list). Cmd and the parameters are read during the one
// walk over the document that the load makes anyway, so a request costs at
// most one visit of each of its nodes (about 16,000 at this size), about a
// millisecond on the caller's thread (bench/create_task_bench.cc,
// BM_CreateTaskWorstCase), against well under a microsecond for a typical
// request.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

// Made by CBEKItem::CreateTask. A listed task is held as
// std::shared_ptr<CBEKTask> by the request manager's task list and by the
// work item that carries it to a worker; a task made for a synchronous
// request has a single owner. The item is not owned.
//
// Threads: the command number, the cookie and the parameters take no lock.
// They are written before the task is shared, or later only by the thread
// that holds the task's token of the token poll manager (one thread at a
// time; the manager hands a token over under its lock). The flags are read and
// written from any thread (client threads, workers, the purge timer, the token
// poll manager), each access alone under flag_lock_; a flag goes from 0 to 1
// and never back.
//
// The token poll manager takes a hold of its own on a shared task it follows
// (weak_from_this), so that a task withdrawn while one of its exchanges is in
// flight outlives that exchange even if the list lets go of it meanwhile.
//
// The token poll manager sees a task through IAsyncTask (async/ sits below
// this folder); RunCommand runs the current command through the task's item.
//
// Each task takes whole cache lines of its own (alignas(64)): ExecReq makes
// tasks one after the other, and packed back to back the two workers, each
// on the next task in the queue, wrote the same lines and passed them to
// and fro for every request. The lines come out of a plain allocation (see
// operator new); GetData's task lives on the stack.
class alignas(64) CBEKTask : public std::enable_shared_from_this<CBEKTask>,
                             public IAsyncTask {
 public:
  // A task of command 0, cookie 1, no parameters, no flag set. `item` may
  // be null (then Run does nothing).
  explicit CBEKTask(CBEKItem* item);
  virtual ~CBEKTask();
  CBEKTask(const CBEKTask&) = delete;
  CBEKTask& operator=(const CBEKTask&) = delete;

  // A task made with new (ExecReq's) sits at the first `align` boundary of
  // a plain allocation `align` bytes larger than itself, with that
  // allocation's address in the word before it. The C library's aligned
  // allocation takes its slow path every time: about 450 instructions a
  // task, against about 60. Either way the task's lines are its own.
  // (std::make_shared goes by the global aligned form instead.) Throws
  // std::bad_alloc.
  static void* operator new(std::size_t size, std::align_val_t align);
  static void operator delete(void* task, std::align_val_t align) noexcept;

  // Reads the command number and parameters from a request text. True when
  // the text was accepted; the command number and the parameter list are
  // then replaced. False leaves the task as it was. Rejected:
  //  - a text longer than kMaxRequestBytes, empty, or not well-formed XML;
  //  - a root element without Cmd, or whose Cmd is not a 32-bit decimal
  //    integer (blanks around it allowed);
  //  - a Count below 0 or above kMaxRequestParams.
  // A missing Parameters element or Count, or a Count with characters other
  // than digits, "+" and "-" after trimming, gives no parameters. Otherwise
  // there are Count parameters: parameter i is the text of the first
  // /Request/Parameters/P<i> (all text inside it, markup removed), or empty
  // when there is no such element. Both paths are read by going through the
  // document's nodes once, not by evaluating them, with the same result: the
  // first match in document order. A plain document (xml/
  // simple_document_scan.h: what nearly every client sends) is read straight
  // from the text; any other is loaded with pugixml and walked. Never
  // throws, writes nothing to the log. When `why` is given, a rejection
  // writes the reason there (left alone on success).
  using Rejection = TaskRejection;
  bool Parse(std::string_view text, Rejection* why = nullptr);
  // The reason in words, for the log.
  static const char* RejectionText(Rejection why);

  // Hands the task to its request manager: item->GetOwner()->Process(this)
  // and its result, or 0 with nothing done when there is no item or the
  // item has no owner. Called on a worker thread.
  virtual int Run();

  int32_t GetCmd() const override { return cmd_; }
  void SetCmd(int32_t cmd) override { cmd_ = cmd; }
  uint32_t GetCookie() const override { return cookie_; }
  void SetCookie(uint32_t cookie) { cookie_ = cookie; }
  // Whether the task was made for a queued request (ExecReq), whose cookie
  // names it to the client; set before the task is shared.
  bool IsQueued() const { return queued_; }
  void SetQueued() { queued_ = true; }
  // The list itself; callers only read it.
  const std::vector<std::string>& GetParams() const override { return params_; }
  // Replaces the list with a copy of `params`.
  void SetParams(const std::vector<std::string>& params) override {
    params_ = params;
  }
  CBEKItem* GetItem() const { return item_; }

  bool IsCancelled() const override EXCLUDES(flag_lock_);
  void SetCancelled() EXCLUDES(flag_lock_);
  bool IsReleased() const override EXCLUDES(flag_lock_);
  void SetReleased() override EXCLUDES(flag_lock_);
  bool IsFinished() const override EXCLUDES(flag_lock_);
  void SetFinished() override EXCLUDES(flag_lock_);
  // Cancelled or released, read in one step.
  bool IsWithdrawn() const EXCLUDES(flag_lock_);
  // The exchange in progress for the task (CBEKMgr::Process): from
  // BeginExchange to EndExchange, SetCancelled and SetReleased signal
  // `stop` (outside flag_lock_), and BeginExchange signals it at once when
  // the task is withdrawn already. One exchange at a time.
  void BeginExchange(const std::stop_source& stop) EXCLUDES(flag_lock_);
  void EndExchange() EXCLUDES(flag_lock_);

  // IAsyncTask: the task's shared hold (weak_from_this), and its item's
  // Dispatch (NotPerformed and no block without an item).
  std::shared_ptr<IAsyncTask> Share() override;
  bool CanRunCommand() const override { return item_ != nullptr; }
  CommandResult RunCommand(CHttpClient* client) override;

 private:
  // The task's place in a request manager's list. Written and read only by
  // the manager that lists the task, under its list lock; a task is listed
  // by at most one manager at a time. See CBEKMgr for the list and the index
  // by cookie that these links make.
  friend class CBEKMgr;
  struct ListPlace {
    bool listed = false;
    // The cookie the task was listed under (the index's key).
    uint32_t cookie = 0;
    // The task's entry in the manager's list; valid while listed.
    std::list<std::shared_ptr<CBEKTask>>::iterator entry;
    // The neighbours listed under the same cookie, in listing order; not
    // owning (the list holds them).
    CBEKTask* prev_same_cookie = nullptr;
    CBEKTask* next_same_cookie = nullptr;
  };
  ListPlace list_place_;

  // Not owned; constant after construction.
  CBEKItem* const item_;

  // Unguarded; see the class comment.
  uint32_t cookie_ = 1;
  int32_t cmd_ = 0;
  bool queued_ = false;
  std::vector<std::string> params_;

  // Guards the three flags and the exchange stop below and nothing else;
  // nothing is taken under it. Taken under the request manager's list lock
  // and the token poll manager's lock.
  mutable Mutex flag_lock_;
  std::stop_source exchange_stop_ GUARDED_BY(flag_lock_){std::nostopstate};
  int cancelled_ GUARDED_BY(flag_lock_) = 0;
  int released_ GUARDED_BY(flag_lock_) = 0;
  int finished_ GUARDED_BY(flag_lock_) = 0;
};

}  // namespace bek

#endif  // BEKOBJ_REQUEST_BEK_TASK_H_
