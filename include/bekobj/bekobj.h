// The exported surface of libBEKObj.so.
//
// A host loads the library (directly or with dlopen), starts the engine with
// BEKInitData, connects it with BEKConnect and then drives it through
// CApplication2. Everything else in the library is hidden.
//
// Texts are narrow, zero-terminated byte strings (UTF-8 on Linux). Result
// blocks handed to the host are arrays made with new unsigned char[]; free them
// with BEKFreeData (or delete[] when host and library share a C++ runtime).
#ifndef BEKOBJ_BEKOBJ_H_
#define BEKOBJ_BEKOBJ_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(BEKOBJ_BUILDING_LIBRARY)
#define BEK_API __attribute__((visibility("default")))
#else
#define BEK_API
#endif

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
BEK_API int BEKInit(void* module, const char* text1, const char* text2,
                    const char* text3);
BEK_API int BEKProcessCmdLine(const char* cmdLine, int* unused,
                              int* automation);
BEK_API int BEKRegisterClassFactory();
BEK_API int BEKInitData();
BEK_API int BEKConnect(const char* host, const char* virtualDir);
BEK_API int BEKDisConnect();
BEK_API void BEKServerOK();
// Throws BEKError carrying the result code on a bad date or time.
BEK_API void BEKSetServerTime(int date, int time);
BEK_API int BEKGetLockCount();
BEK_API void BEKFiniData();
BEK_API void BEKFini();
// Frees a result block handed out by GetData.
BEK_API void BEKFreeData(unsigned char* data);
// The registration script 17000 or 17001 as text, else null.
BEK_API const char* BEKGetRegistryScript(int id);
// The directory of the engine's log files: the one being written while the
// engine runs with a log, otherwise the one BEKInitData would choose now:
// $BEKOBJ_LOG_DIR when set and not empty; else "Log" beside libBEKObj.so
// when that can be written; else $XDG_STATE_HOME/bekobj/Log (by default
// ~/.local/state/bekobj/Log). Copies it into `buffer` (`size` bytes, cut to
// fit, always zero-terminated; nothing when buffer is null or size is 0 or
// less) and returns its full length without the zero, so a result of `size`
// or more means the copy was cut. 0 when no directory can be named.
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
}

#endif  // BEKOBJ_BEKOBJ_H_
