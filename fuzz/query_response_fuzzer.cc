// Arbitrary bytes as a query2 response body: read it, store it into a table
// the way a table query does, read the entries back and build the result.
// Any read past the body, any inconsistency between a stored length and its
// block, or a result that does not add up, ends the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/query_response.h"
#include "commands/tdf_cache.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bek;
  const QueryResponse response = ReadQueryResponse(data, size);
  Check(response.has_header == (size >= kTDFHeaderSize));
  size_t offset = kQueryRecordsOffset;
  for (const QueryRecord& record : response.records) {
    Check(response.ok_status);
    Check(record.field.size() <= 4);
    Check(record.bytes.size() >= kQueryRecordHeaderSize);
    Check(record.bytes.data() == data + offset);
    Check(offset + record.bytes.size() <= size);
    offset += record.bytes.size();
  }

  // The fields asked for: the identifiers the response names, and one it
  // does not, so that a status other than "0000" leaves an empty entry.
  std::vector<std::string> missing = {"zz"};
  for (const QueryRecord& record : response.records) {
    missing.push_back(record.field);
  }
  CTDFCache table("s-b-a");
  std::vector<QueryPiece> pieces;
  TDFHeader header{};
  const bool stored =
      StoreQueryResponse(data, size, missing, table, pieces, header);
  Check(stored == response.has_header);
  if (!stored) {
    Check(table.FieldCount() == 0);
    Check(table.GetHeader() == TDFHeader{});
    return 0;
  }
  Check(table.GetHeader() == header);
  Check(pieces.size() == response.records.size());
  for (const std::string& field : missing) {
    TDFBlock block;
    int32_t length = -1;
    if (!table.Get(field, block, length)) continue;
    Check(block == nullptr ? length == 0
                           : block->size() == static_cast<size_t>(length));
  }
  int64_t moment = 0;
  CTDFCache::ExpiryMoment(table.ExpiryDate(), table.ExpiryTime(), moment);
  table.IsExpiredAt(0);

  const Block result = BuildQueryResult(header, pieces);
  if (result.has_data()) {
    size_t total = 0;
    for (const QueryPiece& piece : pieces) {
      total += static_cast<size_t>(piece.length);
    }
    Check(static_cast<size_t>(result.length()) ==
          total + kQueryResultHeaderSize);
    Check(std::memcmp(result.data(), header.data(), header.size()) == 0);
    size_t at = kQueryResultHeaderSize;
    for (const QueryPiece& piece : pieces) {
      Check(std::memcmp(result.data() + at, piece.block->data(),
                        static_cast<size_t>(piece.length)) == 0);
      at += static_cast<size_t>(piece.length);
    }
  }
  return 0;
}
