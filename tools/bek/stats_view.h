// `bek stats`: the engine's statistics as a small table.
#ifndef BEK_TOOLS_BEK_STATS_VIEW_H_
#define BEK_TOOLS_BEK_STATS_VIEW_H_

#include <string>

#include "statistics/statistics_reading.h"

namespace bek::cli {

// The figures of `reading`, one block per kind, commands as rows (those that
// counted nothing are left out).
std::string StatisticsTable(const statistics::StatisticsReading& reading);

}  // namespace bek::cli

#endif  // BEK_TOOLS_BEK_STATS_VIEW_H_
