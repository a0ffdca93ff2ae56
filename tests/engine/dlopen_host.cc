// A minimal host: loads libBEKObj.so with dlopen, finds the entry points by
// name and drives the engine's lifetime. Built only against the public
// header. Exit status 0 when every answer was right.
//   bek_dlopen_host <path to libBEKObj.so>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "bekobj/bekobj.h"

namespace {

// Failures are counted, not fatal, so one run reports as many wrong answers as it can; main turns
// the count into the exit status.
int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// Looks up one entry point and returns it as a typed function pointer. The bits are copied with
// memcpy because a cast from an object pointer to a function pointer is only conditionally
// supported in C++. An unknown name is recorded as a failure and yields null, so callers must look
// at failures before calling the result.
template <typename Fn>
Fn Resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  Check(symbol != nullptr, name);
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof symbol);
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <libBEKObj.so>\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }

  auto init = Resolve<decltype(&BEKInit)>(library, "BEKInit");
  auto process_cmd_line =
      Resolve<decltype(&BEKProcessCmdLine)>(library, "BEKProcessCmdLine");
  auto register_class_factory = Resolve<decltype(&BEKRegisterClassFactory)>(
      library, "BEKRegisterClassFactory");
  auto init_data = Resolve<decltype(&BEKInitData)>(library, "BEKInitData");
  auto connect = Resolve<decltype(&BEKConnect)>(library, "BEKConnect");
  auto disconnect = Resolve<decltype(&BEKDisConnect)>(library, "BEKDisConnect");
  auto server_ok = Resolve<decltype(&BEKServerOK)>(library, "BEKServerOK");
  auto set_server_time =
      Resolve<decltype(&BEKSetServerTime)>(library, "BEKSetServerTime");
  auto get_lock_count =
      Resolve<decltype(&BEKGetLockCount)>(library, "BEKGetLockCount");
  auto fini_data = Resolve<decltype(&BEKFiniData)>(library, "BEKFiniData");
  auto fini = Resolve<decltype(&BEKFini)>(library, "BEKFini");
  auto free_data = Resolve<decltype(&BEKFreeData)>(library, "BEKFreeData");
  auto registry_script =
      Resolve<decltype(&BEKGetRegistryScript)>(library, "BEKGetRegistryScript");
  auto get_statistics =
      Resolve<decltype(&BEKGetStatistics)>(library, "BEKGetStatistics");
  Check(dlsym(library, "_ZN4bek6theAppEv") == nullptr,
        "internal symbols stay hidden");
  if (failures != 0) return 1;

  Check(init(nullptr, "host", "{15051D6E-E4BF-477A-A3CB-08C2B8A0C973}",
             nullptr) == 1,
        "BEKInit");
  Check(init(nullptr, "host", "no guid", nullptr) == 1,
        "BEKInit with a bad identifier");

  int unused = 0;
  int automation = -1;
  Check(process_cmd_line("host /Automation", &unused, &automation) == 1 &&
            automation == 1,
        "BEKProcessCmdLine /Automation");
  Check(process_cmd_line("host /Embedding ", &unused, &automation) == 1 &&
            automation == 0,
        "BEKProcessCmdLine with a trailing blank");
  Check(process_cmd_line(nullptr, nullptr, nullptr) == 1,
        "BEKProcessCmdLine without a line");
  Check(register_class_factory() == 1, "BEKRegisterClassFactory");
  Check(get_lock_count() == 0, "BEKGetLockCount");
  Check(connect("127.0.0.1", "svc") == 0, "BEKConnect before BEKInitData");

  server_ok();
  bool raised = false;
  try {
    set_server_time(20231301, 0);
  } catch (const std::runtime_error&) {
    raised = true;
  }
  Check(raised, "BEKSetServerTime raises across the library boundary");
  try {
    set_server_time(20230230, 120000);
  } catch (const std::exception&) {
    Check(false, "BEKSetServerTime with a valid moment");
  }

  // Statistics work on a library that never started: all counts 0.
  char stats[16384];
  const int stats_length = get_statistics(stats, sizeof stats);
  Check(stats_length > 0 && stats_length < static_cast<int>(sizeof stats) &&
            std::strlen(stats) == static_cast<size_t>(stats_length),
        "BEKGetStatistics before BEKInitData");
  Check(std::strncmp(stats, "{\"requests\":{\"queued\":0,\"synchronous\":0}",
                     40) == 0 &&
            std::strstr(stats, "\"queue_depth\":0,\"in_flight\":0,"
                               "\"listed_tasks\":0,\"async_queries\":0") !=
                nullptr &&
            std::strstr(stats, "\"state\":\"unknown\"") != nullptr,
        "BEKGetStatistics of a fresh library counts nothing");

  Check(init_data() == 1, "BEKInitData");
  const std::filesystem::path log_dir =
      std::filesystem::path(argv[1]).parent_path() / "Log";
  Check(std::filesystem::is_directory(log_dir),
        "log directory beside the library");
  fini_data();
  fini_data();
  Check(disconnect() == 0, "BEKDisConnect after BEKFiniData");
  Check(get_statistics(stats, sizeof stats) == stats_length &&
            std::strstr(stats, "\"queue_depth\":0,") != nullptr,
        "BEKGetStatistics after BEKFiniData");

  const char* script = registry_script(17000);
  Check(script != nullptr && std::strstr(script, "AppID") != nullptr,
        "registry script 17000");
  Check(registry_script(17001) != nullptr, "registry script 17001");
  Check(registry_script(17002) == nullptr, "no registry script 17002");
  free_data(nullptr);
  fini();

  Check(dlclose(library) == 0, "dlclose");
  if (failures == 0) std::printf("dlopen host: all answers right\n");
  return failures == 0 ? 0 : 1;
}
