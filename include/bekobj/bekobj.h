// The exported surface of libBEKObj.so.
//
// A host loads the library (directly or with dlopen), starts the engine with
// BEKInitData, connects it with BEKConnect and then drives it through
// CApplication2. Everything else in the library is hidden.
//
// Texts are narrow, zero-terminated byte strings (UTF-8 on Linux). Result
// blocks handed to the host are arrays made with new unsigned char[]; free them
// with BEKFreeData (or delete[] when host and library share a C++ runtime).
//
// Hosts that cannot call C++ (a C program, another language through its
// foreign-function interface, a dlopen host that looks everything up by
// name) use the plain C entry points at the end instead of CApplication2.
// A C compiler sees only those and the lifetime functions.
#ifndef BEKOBJ_BEKOBJ_H_
#define BEKOBJ_BEKOBJ_H_

#if defined(BEKOBJ_BUILDING_LIBRARY)
#define BEK_API __attribute__((visibility("default")))
#else
#define BEK_API
#endif

#ifdef __cplusplus
#include <cstdint>
#include <stdexcept>
#include <string>

namespace bek {

// Result codes of the commands, delivered to sinks and returned by GetData.
enum ResultCode : int32_t {
  Ok = 0,
  NoResponse = 1,
  BadParameters = 2,
  HttpError = 3,
  NotConnected = 4,
  NotPerformed = 5,
  AccountDenied = 9,
};

// Results of the CApplication2 methods.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t S_FALSE = 1;
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);

// Command numbers of the request document's Cmd attribute.
enum Command : int32_t {
  kCmdCheckAccount = 1,
  kCmdChangePassword = 2,
  kCmdQueryTables = 3,
  kCmdAsyncQuery = 4,
  kCmdAsyncCheck = 5,
  kCmdAsyncCancel = 6,
  kCmdDataReady = 7,
  kCmdUpdateAllowedAccounts = 8,
  kCmdOpenPage = 9,
  kCmdSalesAuth = 10,
};

}  // namespace bek

// A 16-byte class identifier in the registry layout.
struct BEKGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(BEKGuid) == 16, "BEKGuid must stay 16 bytes");

// Raised by BEKSetServerTime only; code() is E_FAIL for a field out of range
// and E_INVALIDARG for a moment the calendar cannot represent.
class BEK_API BEKError : public std::runtime_error {
 public:
  BEKError(int32_t code, const std::string& what);
  ~BEKError() override;
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

// The client callback, implemented by the host.
//
// OnResult is called on an engine thread (a worker or the poll timer), possibly
// on several threads at once, so it must be thread-safe. `data` may be null
// (then `length` is 0). The block belongs to the engine: it is freed once every
// registered sink has returned from OnResult for this result, so a sink copies
// whatever it wants to keep. A sink may call back into the engine (Cancel,
// ReleaseReq, AddNotifyInProc, RemoveNotifyInProc) from inside OnResult; a
// registration change made there takes effect once this delivery has ended.
struct IBEKNotify2 {
  virtual void OnResult(int32_t cmd, uint32_t cookie, int32_t result,
                        unsigned char* data, int32_t& length) = 0;

 protected:
  // Not virtual, so that OnResult stays in vtable slot 0. The engine never
  // destroys a sink.
  ~IBEKNotify2() = default;
};

// The facade. It owns nothing: every instance acts on the one engine, and every
// method looks up the manager it needs at the moment of the call. Safe to call
// from any thread.
class BEK_API CApplication2 {
 public:
  CApplication2() = default;
  CApplication2(const CApplication2&) = default;
  CApplication2& operator=(const CApplication2&) = default;
  virtual ~CApplication2();

  // Registers `sink` for results of queued requests and writes its cookie.
  // 1 (cookie untouched) when the engine is not running.
  int32_t AddNotifyInProc(IBEKNotify2* sink, uint32_t* cookie);
  // Out-of-process registration: accepted, nothing stored, cookie 0.
  int32_t AddNotify(IBEKNotify2* sink, uint32_t* cookie);
  int32_t RemoveNotifyInProc(uint32_t cookie);
  int32_t RemoveNotify(uint32_t cookie);

  // Parses and queues a request; its result reaches every in-process sink.
  // 0 when queued, 1 when not.
  int32_t ExecReq(const std::string& request, uint32_t cookie);
  // Executes a request on the calling thread. 0 when parsed and executed, with
  // *result written and, when the command produced data, *data and length
  // written (the block becomes the caller's); 1 when not parsed.
  int32_t GetData(std::string request, int32_t* result, unsigned char** data,
                  int32_t& length);
  // 0 when a listed request carries `cookie`, E_FAIL when none does.
  int32_t Cancel(uint32_t cookie);
  int32_t ReleaseReq(uint32_t cookie);
  // Writes the next request cookie (1, 2, 3, ...). E_FAIL when not running.
  int32_t NewCookie(uint32_t* cookie);
  // Writes 1 once BEKServerOK has been called in this process (nothing sets
  // it back), else 0. Returns 0.
  int32_t IsServerOK(int* flag);
  // Does nothing; 0.
  int32_t Load();

  // Parses a GUID in registry form (8-4-4-4-12 hex digits, with or without
  // braces) into m_clsID. 1 on success, 0 otherwise.
  static int SetCLSID(const char* text);
  static BEKGuid* GetCLSID();
  static const BEKGuid& GetObjectCLSID();
  static BEKGuid m_clsID;
};

extern "C" {
#else  // C
#include <stdint.h>
#endif

// ---------------------------------------------------------------------------
// Lifetime and settings of the engine.
//
// A host needs BEKInitData (start), BEKConnect (the server) and BEKFiniData
// (stop); BEKInit, BEKProcessCmdLine, BEKRegisterClassFactory,
// BEKGetLockCount and BEKFini are the automation host's calls and may be
// left out by any other host. All may be called from any thread, but start
// and stop (BEKInitData, BEKFiniData) by one thread at a time.

// Keeps a copy of `text1` (nothing in the engine reads it) and sets the
// class identifier of CApplication2 from `text2` (a GUID in registry form,
// with or without braces; CApplication2::SetCLSID). `module` and `text3` are
// not used; any argument may be null. Always 1. Not needed to run requests.
BEK_API int BEKInit(void* module, const char* text1, const char* text2,
                    const char* text3);
// Tells whether the automation system started the host: writes 1 to
// *automation when the command line ends in the switch "-Embedding" or
// "-Automation" ("/" works as well as "-"; letter case is ignored; nothing,
// not even a blank, may follow it), else 0. `cmdLine` may be null (0),
// `unused` is never used, `automation` may be null (not written). Always 1.
BEK_API int BEKProcessCmdLine(const char* cmdLine, int* unused,
                              int* automation);
// Does nothing; always 1. Kept for the automation host, which calls it
// where a class factory would be registered.
BEK_API int BEKRegisterClassFactory(void);
// Starts the engine: the notification and request managers, the worker
// threads, the poll manager, the result cache and the log. 1 on success, 0
// on failure (what was started is taken down by BEKFiniData). 0 also while
// the engine already runs.
BEK_API int BEKInitData(void);
// Names the server: requests go to http://<host>/<virtualDir>/....
// 1 when the engine's HTTP client is ready, 0 otherwise or when the engine
// does not run.
BEK_API int BEKConnect(const char* host, const char* virtualDir);
// Forgets the server; later requests answer NotConnected. 1, or 0 when the
// engine does not run.
BEK_API int BEKDisConnect(void);
// Sets the flag that CApplication2::IsServerOK reports; nothing clears it.
BEK_API void BEKServerOK(void);
// Gives the server's clock (date YYYYMMDD, time of day HHMMSS, local time)
// for the result cache's expiry times. Throws BEKError carrying the result
// code on a bad date or time, so a C host must pass valid ones.
BEK_API void BEKSetServerTime(int date, int time);
// Always 0; nothing else. Kept for the automation host, which asks it
// whether it may unload.
BEK_API int BEKGetLockCount(void);
// Stops the engine: no result is delivered once it has begun; every engine
// thread has ended when it returns (one that did not end within its stop
// bound is left running detached, with everything it uses kept). Harmless
// when the engine does not run. BEKInitData may start it again.
BEK_API void BEKFiniData(void);
// Does nothing. Kept for the automation host, which calls it last.
BEK_API void BEKFini(void);
// Frees a result block handed out by GetData.
BEK_API void BEKFreeData(unsigned char* data);
// The registration script 17000 or 17001 as text, else null.
BEK_API const char* BEKGetRegistryScript(int id);
// The directory of the engine's log files: the one being written while the
// engine runs with a log; 0 while it runs without one (no directory could
// be written). Otherwise the one BEKInitData would choose now (without the
// settings file, which only BEKInitData reads): $BEKOBJ_LOG_DIR when set and
// not empty; else "Log" beside libBEKObj.so when the library is not in a
// system location (/usr, /lib, ...) and that can be written; else, for
// root, /var/log/bekobj; else $XDG_STATE_HOME/bekobj/Log (by default
// ~/.local/state/bekobj/Log); each only when it can be written. Copies it
// into `buffer` (`size` bytes, cut to fit, always zero-terminated; nothing
// when buffer is null or size is 0 or less) and returns its full length
// without the zero, so a result of `size` or more means the copy was cut.
// 0 when no directory can be named.
BEK_API int BEKGetLogDirectory(char* buffer, int size);
// The settings report (what `bek config` prints): the settings file read,
// one line per setting in effect with where it came from ("file" or
// "default"), then one "problem: ..." line per problem with the file. `file`
// names the file to check; null reads the file BEKInitData would read now
// ($BEKOBJ_CONFIG, beside libBEKObj.so, $XDG_CONFIG_HOME/bekobj or
// ~/.config/bekobj, /etc/bekobj). Starts nothing. `*problems` (when not
// null) gets the number of problems, -1 when no report could be made.
// Buffer and result as BEKGetLogDirectory's.
BEK_API int BEKGetSettings(const char* file, char* buffer, int size,
                           int* problems);
// What the engine has done since the library was loaded and what it is doing
// now, as one JSON object:
//   {"requests":{"queued":N,"synchronous":N},  ExecReq accepted, GetData calls
//    "results":{"0":N,"1":N,...},               results by code, all commands
//    "commands":{"1":{"count":N,"results":{...},
//                     "latency_ms":{"p50":x,"p95":x,"p99":x,"max":x,"count":N,
//                                   "sum":x,"buckets":{"<le>":N,...}}},...},
//    "queue_depth":N,"in_flight":N,"listed_tasks":N,"async_queries":N,
//    "cache":{"tables":N,"hits":N,"misses":N,"evictions":N},
//    "backend":{"state":"up"|"down"|"unknown","consecutive_failures":N}}
// Latency is that of a command's exchanges with the back-end, from a
// fixed-bucket histogram (cumulative counts by upper bound in ms). Works at
// any time: before BEKInitData and after BEKFiniData the counters stay and
// the live figures (queue_depth to async_queries, cache tables) are 0. Never
// waits for an engine thread. Buffer rules as BEKGetLogDirectory; 0 when
// memory runs out.
BEK_API int BEKGetStatistics(char* buffer, int size);

// ---------------------------------------------------------------------------
// Plain C entry points: the requests of CApplication2 with C types only, for
// hosts that cannot call C++. They act on the same engine as CApplication2,
// and results of queued requests reach C callbacks and C++ sinks alike.
// Results are 0 (S_OK), 1 (S_FALSE) and 0x80004005 (E_FAIL, as int32_t)
// as for the CApplication2 method each one names. Safe to call from any
// thread, also from inside a callback.

// Called with the result of a queued request, on an engine thread (a worker
// or the poll timer), possibly on several threads at once. `context` is the
// pointer given to BEKAddNotifyCallback. `data` (null when `length` is 0)
// belongs to the engine and is valid only during the call: copy what you
// keep.
typedef void (*BEKNotifyCallback)(void* context, int32_t cmd, uint32_t cookie,
                                  int32_t result, const unsigned char* data,
                                  int32_t length);

// CApplication2::ExecReq: queues `request` (zero-terminated XML) under the
// request cookie `cookie`. 0 when queued, 1 when not (not parsed, null, or
// the engine does not run).
BEK_API int32_t BEKExecReq(const char* request, uint32_t cookie);
// CApplication2::GetData: executes `request` on the calling thread. 0 when
// it was parsed and executed: *result holds its result code, and *data and
// *length its data (null and 0 when there is none; the block is the
// caller's, freed with BEKFreeData). 1 when not parsed, when an argument is
// null or the engine does not run; the out values are then untouched.
BEK_API int32_t BEKGetData(const char* request, int32_t* result,
                           unsigned char** data, int32_t* length);
// CApplication2::Cancel and ReleaseReq: 0 when a listed request carries
// `cookie`, E_FAIL when none does or the engine does not run.
BEK_API int32_t BEKCancel(uint32_t cookie);
BEK_API int32_t BEKReleaseReq(uint32_t cookie);
// CApplication2::NewCookie: writes the next request cookie (1, 2, 3, ...).
// 0, or E_FAIL (nothing written) for a null `cookie` or a stopped engine.
BEK_API int32_t BEKNewCookie(uint32_t* cookie);
// CApplication2::AddNotifyInProc for a C function: from now on `callback`
// is called with `context` for every result of a queued request, until
// BEKRemoveNotifyCallback or BEKFiniData. Writes the callback's cookie
// (never 0) and returns 0; 1 (cookie untouched) for a null callback or
// cookie pointer, or when the engine does not run. Each call registers
// anew, with a cookie of its own, also for a callback registered already.
BEK_API int32_t BEKAddNotifyCallback(BEKNotifyCallback callback, void* context,
                                     uint32_t* cookie);
// CApplication2::RemoveNotifyInProc for a callback registered with
// BEKAddNotifyCallback. 0 when it was registered; once this returns it is
// never called again (called from inside a callback, the removal takes
// effect when that delivery ends, and deliveries already under way on other
// threads may still call it until they end). 1 for an unknown cookie or a
// stopped engine.
BEK_API int32_t BEKRemoveNotifyCallback(uint32_t cookie);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BEKOBJ_BEKOBJ_H_
