// kCmdQueryTables: the table query.
#ifndef BEKOBJ_COMMANDS_QUERY_TABLES_H_
#define BEKOBJ_COMMANDS_QUERY_TABLES_H_

#include <cstdint>

#include "commands/command_context.h"

namespace bek {

class CTDFCacheMgr;

namespace commands {

// Serves the fields of P3 from `cache` (null: the engine is stopping, and
// the query is not performed) and asks the query2 page for the rest. Only
// Ok carries the result block (see BuildQueryResult).
CommandResult QueryTables(const CommandContext& context, CTDFCacheMgr* cache,
                          const CommandParams& params);

}  // namespace commands
}  // namespace bek

#endif  // BEKOBJ_COMMANDS_QUERY_TABLES_H_
