/*
 * Makes one blocking call to the host on the session bus and prints the text it returns, either as
 * received or parsed into a table. Built without sdbus-c++, the function ends with an error before
 * it reaches the printing.
 */
#include "bus_stats.h"

#include <exception>
#include <string>

#include "result_view.h"
#include "stats_view.h"

#if defined(BEK_HAS_SDBUS)
#include <sdbus-c++/sdbus-c++.h>
#endif

namespace bek::cli {
namespace {

// The host's names on the bus (tools/bekobj-host/bus_names.h).
constexpr char kBusName[] = "BEKObj.Application";
constexpr char kObjectPath[] = "/BEKObj/Application";
constexpr char kInterface[] = "BEKObj.Application";

}  // namespace

int RunStats(bool json, std::FILE* out, std::FILE* err) {
  std::string text;
#if defined(BEK_HAS_SDBUS)
  try {
    // The proxy works through this connection by reference, so the connection is declared first
    // and destroyed last.
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kBusName, kObjectPath);
    proxy->callMethod("Statistics")
        .onInterface(kInterface)
        .storeResultsTo(text);
  } catch (const sdbus::Error& e) {
    std::fprintf(err, "bek: stats: no answer from %s on the session bus: %s\n",
                 kBusName, e.getMessage().c_str());
    return kExitEngineFailed;
  } catch (const std::exception& e) {
    std::fprintf(err, "bek: stats: %s\n", e.what());
    return kExitEngineFailed;
  }
#else
  // These casts count as uses of the constants, which otherwise go unused without D-Bus.
  static_cast<void>(kBusName);
  static_cast<void>(kObjectPath);
  static_cast<void>(kInterface);
  std::fprintf(err, "bek: stats: this bek was built without D-Bus support\n");
  return kExitEngineFailed;
#endif
  if (json) {
    // The text goes out unparsed, so ReadStatistics has no say in this exit status.
    std::fprintf(out, "%s\n", text.c_str());
    return kExitOk;
  }
  const auto reading = statistics::ReadStatistics(text);
  if (!reading) {
    std::fprintf(err,
                 "bek: stats: the host's answer is not a statistics text\n");
    return kExitEngineFailed;
  }
  std::fputs(StatisticsTable(*reading).c_str(), out);
  return kExitOk;
}

}  // namespace bek::cli
