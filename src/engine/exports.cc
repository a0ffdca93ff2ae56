// The exported free functions. Each reads what it needs from the application
// object at the moment of the call and keeps nothing of its own. Those that
// can meet an exception run under HostEntry and give their failure answer
// instead; BEKSetServerTime raises BEKError on purpose.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/zq_log.h"
#include "bekobj/bekobj.h"
#include "engine/bek_obj_app.h"
#include "engine/cmd_line.h"
#include "engine/host_entry.h"
#include "engine/module_path.h"
#include "engine/registry_scripts.h"
#include "engine/server_time.h"
#include "engine/settings_file.h"
#include "request/bek_mgr.h"
#include "stats/statistics.h"

namespace {

// Copies `text` into `buffer` under BEKGetLogDirectory's rules and returns
// its full length (0 when it cannot be told in an int).
int CopyOut(const std::string& text, char* buffer, int size) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return 0;
  if (buffer != nullptr && size > 0) {
    const size_t copied = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

int BEKInit(void* /*module*/, const char* text1, const char* text2,
            const char* /*text3*/) {
  return bek::HostEntry(0, [&] {
    bek::theApp().SetKeptText(text1);
    // A host whose class identifier text does not parse still starts.
    static_cast<void>(CApplication2::SetCLSID(text2));
    return 1;
  });
}

int BEKProcessCmdLine(const char* cmdLine, int* /*unused*/, int* automation) {
  return bek::HostEntry(0, [&] {
    const bool started_by_automation = bek::IsAutomationCmdLine(cmdLine);
    if (automation != nullptr) *automation = started_by_automation ? 1 : 0;
    return 1;
  });
}

int BEKRegisterClassFactory() { return 1; }

int BEKInitData() {
  return bek::HostEntry(0, [] { return bek::theApp().InitData(); });
}

int BEKConnect(const char* host, const char* virtualDir) {
  return bek::HostEntry(0, [&] {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return 0;
    return mgr->Connect(host, virtualDir);
  });
}

int BEKDisConnect() {
  return bek::HostEntry(0, [&] {
    const bek::CBEKObjApp::HostCall call;
    bek::CBEKMgr* mgr = bek::theApp().RequestMgr();
    if (mgr == nullptr) return 0;
    mgr->Disconnect();
    return 1;
  });
}

void BEKServerOK() { bek::theApp().SetServerOK(); }

void BEKSetServerTime(int date, int time) {
  int32_t offset = 0;
  const int32_t result =
      bek::ComputeServerClockOffset(date, time, std::time(nullptr), &offset);
  if (result == bek::E_FAIL) {
    throw BEKError(result, "BEKSetServerTime: date or time out of range");
  }
  if (result != bek::S_OK) {
    throw BEKError(result, "BEKSetServerTime: moment cannot be represented");
  }
  bek::theApp().SetServerClockOffset(offset);
}

int BEKGetLockCount() { return 0; }

void BEKFiniData() { bek::theApp().FiniData(); }

void BEKFini() {}

void BEKFreeData(unsigned char* data) { delete[] data; }

const char* BEKGetRegistryScript(int id) { return bek::RegistryScript(id); }

int BEKGetLogDirectory(char* buffer, int size) {
  std::string dir;
  try {
    // The file being written names the directory in use; before start-up
    // (or without a log) the rule is asked what it would choose now.
    const std::string file = bek::TheLog().CurrentFile();
    if (!file.empty()) {
      dir = std::filesystem::path(file).parent_path().string();
    } else if (!bek::theApp().RunsWithoutLog()) {
      dir = bek::LogDirectory();
    }
  } catch (...) {
    dir.clear();
  }
  return CopyOut(dir, buffer, size);
}

int BEKGetSettings(const char* file, char* buffer, int size, int* problems) {
  std::string report;
  int count = -1;
  try {
    bek::LoadedSettings loaded;
    if (file != nullptr) {
      loaded = bek::ReadSettingsFile(file, "named to be checked");
    } else {
      loaded = bek::LoadEngineSettings(bek::ModuleDirectory());
    }
    report = bek::DescribeSettingsReport(loaded);
    count = static_cast<int>(loaded.problems.size());
  } catch (...) {
    report.clear();
    count = -1;
  }
  if (problems != nullptr) *problems = count;
  return CopyOut(report, buffer, size);
}

int BEKGetStatistics(char* buffer, int size) {
  std::string json;
  try {
    json = bek::stats::ToJson(bek::theApp().Statistics());
  } catch (...) {
    // Out of memory: nothing to say, and the host is told so by 0.
    json.clear();
  }
  return CopyOut(json, buffer, size);
}

}  // extern "C"
