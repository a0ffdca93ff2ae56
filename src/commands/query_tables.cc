// kCmdQueryTables: the table query, served from the result cache where it can
// and from the query2 page for the rest.
//
// Sharing with other executions: a wholly cached query copies its pieces
// under the table's lock (CTDFCacheMgr::CopyFresh), so nothing can change
// them while they are copied. Otherwise the table is held through a
// shared_ptr from Find/Create to the end, and every piece holds its own
// block, so neither an eviction, a Remove nor another execution's Put (nor a
// later Put of this one) can change or free bytes this execution still has
// to copy. No lock is held across the server call.
#include "commands/query_tables.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/split_text.h"
#include "base/url_encode.h"
#include "bekobj/bekobj.h"
#include "commands/query_cache_key.h"
#include "commands/query_response.h"
#include "commands/service_call.h"
#include "commands/service_url.h"
#include "commands/tdf_cache.h"
#include "commands/tdf_cache_mgr.h"
#include "stats/request_trace.h"
#include "stats/statistics.h"

namespace bek::commands {

namespace {

constexpr size_t kQueryTablesParamCount = 5;

}  // namespace

CommandResult QueryTables(const CommandContext& context,
                          CTDFCacheMgr* cache_mgr,
                          const CommandParams& params) {
  if (cache_mgr == nullptr) return {NotPerformed, Block()};
  if (params.size() != kQueryTablesParamCount) {
    stats::LogWrongParameterCount(params.size(), kQueryTablesParamCount);
    return {BadParameters, Block()};
  }
  const std::string& sid = params[0];
  const std::string& bid = params[1];
  const std::string& aid = params[2];
  if (!context.accounts.IsAccountAllowed(aid)) {
    stats::LogRequestRefused("account not allowed");
    return {AccountDenied, Block()};
  }

  try {
    const std::string& field_list = params[3];
    const bool refresh = TextToInt(params[4]) > 0;
    const QueryCacheKeyText key(sid, bid, aid);

    // Wholly cached: the result is copied straight out of the table under
    // its lock. Anything else (a field not held, no fresh table, more fields
    // than it copies at once) takes the general path below, which finds the
    // table again and gives the bytes a copy here would have given.
    if (!refresh) {
      TDFHeader header{};
      Block result;
      size_t count = 0;
      if (cache_mgr->CopyFresh(key.view(), field_list, ',',
                               kQueryResultHeaderSize, header, result, count)) {
        WriteQueryResultHeader(
            result.data(), header, static_cast<uint16_t>(count),
            result.length() - static_cast<int32_t>(kQueryResultHeaderSize));
        stats::TheStatistics().cache_hits.Add();
        return {Ok, std::move(result)};
      }
    }

    std::shared_ptr<CTDFCache> table = cache_mgr->Find(key.view());
    if (table == nullptr) table = cache_mgr->Create(std::string(key.view()));
    if (table == nullptr) return {NotPerformed, Block()};

    // Views into params[3], which outlives this call.
    std::vector<std::string_view> requested;
    SplitText(field_list, ',', requested);

    // Room for every field on either list up front, so that the lookup
    // under the table's lock allocates nothing.
    std::vector<QueryPiece> pieces;
    std::vector<std::string_view> missing;
    pieces.reserve(requested.size());
    missing.reserve(requested.size());
    if (refresh) {
      missing.assign(requested.begin(), requested.end());
    } else {
      table->GetEach(requested, pieces, missing);
    }

    // The header this execution stored, if it stored one: the result shows
    // the status of its own response even when another execution stores a
    // header on the same table before the result is built.
    bool header_stored = false;
    TDFHeader header{};
    // Served from the table alone, or with a call for what it lacks.
    if (missing.empty()) {
      stats::TheStatistics().cache_hits.Add();
    } else {
      stats::TheStatistics().cache_misses.Add();
    }
    if (!missing.empty()) {
      // The field list is sent with each field encoded and the commas
      // between them as they are.
      std::string fields;
      for (std::string_view field : missing) {
        if (!fields.empty()) fields += ',';
        fields += PercentEncode(field);
      }
      const std::string url = BuildServiceUrl(
          context.settings,
          "http://%s/%s/query2.aspx?SID=%s&BID=%s&AID=%s&FID=%s",
          {sid, bid, aid, UrlValue::Encoded(fields)});
      // A failed call stores nothing; the result then holds the cached
      // pieces and the table's header as it was.
      const CommandResult call = CallService(context, url);
      if (call.code == Ok && call.block.has_data() && call.block.length() > 0) {
        const std::vector<std::string> missing_fields(missing.begin(),
                                                      missing.end());
        header_stored = StoreQueryResponse(
            call.block.data(), static_cast<size_t>(call.block.length()),
            missing_fields, *table, pieces, header);
      }
    }
    if (!header_stored) header = table->GetHeader();

    Block result = BuildQueryResult(header, pieces);
    if (!result.has_data()) return {NotPerformed, Block()};
    return {Ok, std::move(result)};
  } catch (const std::bad_alloc&) {
    return {NotPerformed, Block()};
  }
}

}  // namespace bek::commands
