// Byte layouts of the answers the reference back-end sends. Every integer is
// little-endian, whatever the host's byte order.
//
// Status body (checkacc, changepwd, openpage, salesauth, asyncquery,
// asynccheck, asynccancel):
//   0  4  status text
//   4  4  payload length L, signed 32-bit
//   8  L  payload
//
// Table body (query2):
//   0  4  status text ("0000" when records follow)
//   4  4  expiry date, signed 32-bit, yyyymmdd
//   8  2  expiry time, unsigned 16-bit, hhmm
//  10  2  record count, signed 16-bit
//  12  4  zero
//  16     records: 4-byte field id (zero-filled), 4 zero bytes, signed 32-bit
//         data length L, L data bytes
#ifndef BEK_SERVER_WIRE_H_
#define BEK_SERVER_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bek::server {

// Status texts shared by every page.
inline constexpr std::string_view kStatusOk = "0000";
// Wrong password (account pages); unknown account or nothing to return
// (query pages).
inline constexpr std::string_view kStatusRefused = "0001";
// Unknown account (account pages).
inline constexpr std::string_view kStatusUnknownAccount = "0002";
// A key is missing or given twice, or a value is malformed. Sent with HTTP
// status 400.
inline constexpr std::string_view kStatusBadRequest = "0003";
// Asynchronous queries.
inline constexpr std::string_view kStatusPending = "0010";
inline constexpr std::string_view kStatusCancelled = "0020";
inline constexpr std::string_view kStatusUnknownQuery = "9999";

// Field identifiers occupy 4 bytes in a record.
inline constexpr std::size_t kFieldIdSize = 4;
inline constexpr std::size_t kTableHeaderSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 12;
// The record count is a signed 16-bit number.
inline constexpr std::size_t kMaxRecords = 32767;

// Expiry of a table answer as the client reads it. Zero date or time makes
// the client treat the answer as already expired.
struct Expiry {
  int32_t date = 0;   // yyyymmdd
  uint16_t time = 0;  // hhmm
  bool operator==(const Expiry&) const = default;
};

struct TableRecord {
  std::string field;  // at most kFieldIdSize bytes
  std::string data;
  bool operator==(const TableRecord&) const = default;
};

void AppendInt32(std::string& out, int32_t value);
void AppendUint16(std::string& out, uint16_t value);
void AppendInt16(std::string& out, int16_t value);

// REQUIRES: status.size() == 4, payload.size() <= INT32_MAX.
std::string StatusBody(std::string_view status, std::string_view payload);

// REQUIRES: status.size() == 4, records.size() <= kMaxRecords, every field
// at most kFieldIdSize bytes, every data at most INT32_MAX bytes.
std::string TableBody(std::string_view status, Expiry expiry,
                      const std::vector<TableRecord>& records);

}  // namespace bek::server

#endif  // BEK_SERVER_WIRE_H_
