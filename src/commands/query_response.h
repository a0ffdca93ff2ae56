// Reading a query2 response body, storing it into a table cache, and building
// the table query's result block. Pure over their arguments: no lock of their
// own, no server call, safe on any thread.
//
// Response body (integers little-endian):
//   0  4  status text; "0000" means that records follow
//   4  4  expiry date, int32, yyyymmdd
//   8  2  expiry time, uint16, hhmm
//  10  2  record count, int16 (negative: no records)
//  12  4  not read
//  16     records: 4-byte field identifier (up to its first zero byte),
//         4 bytes not read, int32 data length L, then L data bytes; a record
//         is 12 + L bytes and the next begins right after it.
//
// A body comes from the network and may be cut short or lie about its sizes.
// The reader never looks past its end and never yields part of a record:
//  - shorter than the 10-byte header: no header at all; the table query
//    treats the call as failed and stores nothing;
//  - status "0000" but shorter than 16 bytes: the header, and no records;
//  - records are taken while a whole record fits in the body; the first one
//    that does not (count larger than the records present, L past the end,
//    L negative, or 12 + L beyond 32-bit lengths) ends the reading, and the
//    records before it are kept.
#ifndef BEKOBJ_COMMANDS_QUERY_RESPONSE_H_
#define BEKOBJ_COMMANDS_QUERY_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/block.h"
#include "commands/tdf_cache.h"

namespace bek {

inline constexpr size_t kQueryRecordsOffset = 16;
inline constexpr size_t kQueryRecordHeaderSize = 12;
inline constexpr size_t kQueryResultHeaderSize = 16;

// One whole record of a response.
struct QueryRecord {
  // The identifier: the record's first 4 bytes up to the first zero byte.
  std::string field;
  // The whole record (12 + L bytes), pointing into the body it was read from:
  // valid only as long as that body.
  std::span<const unsigned char> bytes;
};

struct QueryResponse {
  // The body holds the 10-byte header (and `header` is its copy).
  bool has_header = false;
  TDFHeader header{};
  // The status text is exactly "0000".
  bool ok_status = false;
  // The record count as sent (0 when the body is too short to carry it).
  int16_t record_count = 0;
  // The whole records found, in the body's order (only with ok_status).
  std::vector<QueryRecord> records;
  // Fewer records were found than record_count promised.
  bool truncated = false;
};

// Reads `length` bytes at `body` (may be null when length is 0). Throws only
// std::bad_alloc.
QueryResponse ReadQueryResponse(const unsigned char* body, size_t length);

// One entry of an execution's piece list: a stored record, or an empty entry
// (null block, length 0). Holding the block keeps its bytes alive whatever
// later happens to the table it came from. The table's own entry type, so
// that cached entries are taken onto the list as they are.
using QueryPiece = TDFEntry;

// Stores what one successful query2 call returned into `table` and appends
// this execution's pieces. With no header in the body nothing is stored and
// false comes back (the call counts as failed). Otherwise the header is
// stored whatever the status and copied to `stored_header`; with status
// "0000" each record is copied into a block of its own, Put under its
// identifier and appended to `pieces` (a record whose copy cannot be
// allocated is left out); with any other status every identifier of
// `missing` is Put as an empty entry and nothing is appended. Returns true.
// REQUIRES: `table` is held by the caller for the duration of the call.
bool StoreQueryResponse(const unsigned char* body, size_t length,
                        const std::vector<std::string>& missing,
                        CTDFCache& table, std::vector<QueryPiece>& pieces,
                        TDFHeader& stored_header);

// The result block of the table query: `header` bytes 0..9, the piece count
// (uint16) at 10, the total piece length T (int32) at 12, then the pieces in
// order; a block of T + 16 bytes. An empty block when no memory is left or
// the result cannot be described by its header (more than 65535 pieces,
// T + 16 beyond int32).
Block BuildQueryResult(const TDFHeader& header,
                       const std::vector<QueryPiece>& pieces);

// Writes the first kQueryResultHeaderSize bytes of a result block at
// `result`: `header` bytes 0..9, `piece_count` at 10, `total` at 12.
void WriteQueryResultHeader(unsigned char* result, const TDFHeader& header,
                            uint16_t piece_count, int32_t total);

}  // namespace bek

#endif  // BEKOBJ_COMMANDS_QUERY_RESPONSE_H_
