/*
 * Turns a query2 response body into whole records, files them in a table cache and joins cached
 * and new pieces into one result block. StoreQueryResponse parses through ReadQueryResponse, whose
 * records only point into the body, and copies each into a shared block held by both the table and
 * the piece list. BuildQueryResult runs last, on the finished list: it checks and sums the lengths
 * before it allocates, then writes the header and the bytes.
 */
#include "commands/query_response.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/little_endian.h"

namespace bek {

namespace {

constexpr unsigned char kOkStatus[4] = {'0', '0', '0', '0'};
constexpr size_t kFieldIdSize = 4;
constexpr size_t kRecordLengthOffset = 8;

int32_t ReadInt32(const unsigned char* at) {
  return static_cast<int32_t>(ReadLE32(at));
}

int16_t ReadInt16(const unsigned char* at) {
  return static_cast<int16_t>(ReadLE16(at));
}

void WriteUint16(unsigned char* at, uint16_t value) { WriteLE16(at, value); }

void WriteInt32(unsigned char* at, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
}

}  // namespace

QueryResponse ReadQueryResponse(const unsigned char* body, size_t length) {
  QueryResponse response;
  if (body == nullptr || length < kTDFHeaderSize) return response;
  response.has_header = true;
  std::memcpy(response.header.data(), body, kTDFHeaderSize);
  response.ok_status = std::memcmp(body, kOkStatus, sizeof(kOkStatus)) == 0;
  // A body of 10 or 11 bytes has a header but no count, so the count stays 0 and the response is
  // not marked truncated.
  if (length >= 12) response.record_count = ReadInt16(body + 10);
  if (!response.ok_status || response.record_count <= 0) return response;
  if (length < kQueryRecordsOffset) {
    response.truncated = true;
    return response;
  }
  size_t offset = kQueryRecordsOffset;
  for (int16_t i = 0; i < response.record_count; ++i) {
    // `offset` never passes `length`, so `remaining` cannot wrap.
    const size_t remaining = length - offset;
    if (remaining < kQueryRecordHeaderSize) break;
    const unsigned char* record = body + offset;
    const int32_t data_length = ReadInt32(record + kRecordLengthOffset);
    if (data_length < 0) break;
    // Whole records are handed on with an int32 length.
    if (static_cast<uint64_t>(data_length) >
        static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) -
            kQueryRecordHeaderSize) {
      break;
    }
    const size_t record_size =
        kQueryRecordHeaderSize + static_cast<size_t>(data_length);
    if (record_size > remaining) break;
    // The search stops after 4 bytes because a full-length identifier has no terminator: "AB" and
    // two zero bytes give "AB", "ABCD" gives all four.
    const void* zero = std::memchr(record, 0, kFieldIdSize);
    const size_t id_length =
        zero == nullptr ? kFieldIdSize
                        : static_cast<size_t>(
                              static_cast<const unsigned char*>(zero) - record);
    response.records.push_back(QueryRecord{
        std::string(reinterpret_cast<const char*>(record), id_length),
        std::span<const unsigned char>(record, record_size)});
    // With L = 5 the record takes 17 bytes, so one at offset 16 is followed by one at 33.
    offset += record_size;
  }
  response.truncated =
      response.records.size() < static_cast<size_t>(response.record_count);
  return response;
}

bool StoreQueryResponse(const unsigned char* body, size_t length,
                        const std::vector<std::string>& missing,
                        CTDFCache& table, std::vector<QueryPiece>& pieces,
                        TDFHeader& stored_header) {
  const QueryResponse response = ReadQueryResponse(body, length);
  if (!response.has_header) return false;
  table.SetHeader(response.header.data(), response.header.size());
  stored_header = response.header;
  if (!response.ok_status) {
    for (const std::string& field : missing) table.Put(field, nullptr, 0);
    return true;
  }
  // `missing` plays no part here: records are stored under the identifiers the response carries,
  // and a requested field without a record gets no entry.
  for (const QueryRecord& record : response.records) {
    try {
      auto block = std::make_shared<const std::vector<uint8_t>>(
          record.bytes.begin(), record.bytes.end());
      const auto size = static_cast<int32_t>(block->size());
      // Put comes before the move below, which leaves `block` null.
      table.Put(record.field, block, size);
      pieces.push_back(QueryPiece{std::move(block), size});
    } catch (const std::bad_alloc&) {
      // Left out; the records after it are still stored.
    }
  }
  return true;
}

Block BuildQueryResult(const TDFHeader& header,
                       const std::vector<QueryPiece>& pieces) {
  // The count field has 16 bits; 65536 pieces would be written as 0.
  if (pieces.size() > std::numeric_limits<uint16_t>::max()) return Block();
  constexpr int64_t kLimit =
      std::numeric_limits<int32_t>::max() - kQueryResultHeaderSize;
  int64_t total = 0;
  for (const QueryPiece& piece : pieces) {
    // The sign is tested before the cast below, which would turn a negative length into a huge
    // one. A null block holds 0 bytes, so it passes only with length 0.
    if (piece.length < 0) return Block();
    const size_t held = piece.block == nullptr ? 0 : piece.block->size();
    if (static_cast<size_t>(piece.length) > held) return Block();
    total += piece.length;
    if (total > kLimit) return Block();
  }
  const size_t size = kQueryResultHeaderSize + static_cast<size_t>(total);
  std::unique_ptr<unsigned char[]> block(
      new (std::nothrow) unsigned char[size]);
  if (block == nullptr) return Block();
  unsigned char* const result = block.get();
  WriteQueryResultHeader(result, header, static_cast<uint16_t>(pieces.size()),
                         static_cast<int32_t>(total));
  unsigned char* out = result + kQueryResultHeaderSize;
  for (const QueryPiece& piece : pieces) {
    // An empty entry may have a null block, which must not be dereferenced.
    if (piece.length == 0) continue;
    std::memcpy(out, piece.block->data(), static_cast<size_t>(piece.length));
    out += piece.length;
  }
  // Pieces of 17 and 20 bytes give a total of 37 and a block of 53, the second piece starting at
  // 33.
  return Block(std::move(block), static_cast<int32_t>(size));
}

void WriteQueryResultHeader(unsigned char* result, const TDFHeader& header,
                            uint16_t piece_count, int32_t total) {
  // Ties the literal offsets below to the sizes: header in 0..9, count in 10..11, total in 12..15.
  static_assert(kTDFHeaderSize == 10 && kQueryResultHeaderSize == 16);
  std::memcpy(result, header.data(), header.size());
  WriteUint16(result + 10, piece_count);
  WriteInt32(result + 12, total);
}

}  // namespace bek
