#include "output.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace bek::cli {
namespace {

constexpr std::size_t kPreviewChars = 60;

std::string_view ModeName(bool queued) { return queued ? "queued" : "sync"; }

// These names are part of the JSON output, so changing one affects programs that read it. The
// switch has no default label, so a compiler that checks switches can point out a new End without
// a name.
std::string_view EndName(Outcome::End end) {
  switch (end) {
    case Outcome::End::kResult:
      return "result";
    case Outcome::End::kNotAccepted:
      return "not_accepted";
    case Outcome::End::kTimedOut:
      return "timed_out";
    case Outcome::End::kCancelled:
      return "cancelled";
    case Outcome::End::kNoResult:
      return "no_result";
  }
  return "result";
}

// Returns a complete JSON value with its quotes included, because an unknown verdict must come out
// as a bare null and not as a string.
std::string VerdictJson(ServerVerdict verdict) {
  switch (verdict) {
    case ServerVerdict::kAccepted:
      return "\"accepted\"";
    case ServerVerdict::kRefused:
      return "\"refused\"";
    case ServerVerdict::kNoAnswer:
      return "\"no_answer\"";
    case ServerVerdict::kUnknown:
      break;
  }
  return "null";
}

std::string_view KindName(DataKind kind) {
  switch (kind) {
    case DataKind::kNone:
      return "none";
    case DataKind::kStatusBody:
      return "status";
    case DataKind::kTable:
      return "table";
    case DataKind::kAsync:
      return "async";
  }
  return "none";
}

// Never shortens: "42" at width 6 gets four spaces in front, while text of seven characters comes
// back whole and pushes the column out.
std::string PadLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

std::string PadRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text
                              : text + std::string(width - text.size(), ' ');
}

// "text" and "hex" members describing `bytes`; text is null when the bytes
// do not read as text.
std::string JsonBytesMembers(std::string_view bytes) {
  std::string out = "\"text\":";
  out += LooksLikeText(bytes) ? JsonString(bytes) : "null";
  out += ",\"hex\":\"" + HexString(bytes) + "\"";
  return out;
}

std::string RawHuman(const Bytes& data) {
  return "  data, " + std::to_string(data.size()) +
         " bytes: " + Preview(AsText(data), kPreviewChars) + "\n";
}

std::string RawJson(const Bytes& data) {
  return "{\"kind\":\"raw\",\"length\":" + std::to_string(data.size()) + "," +
         JsonBytesMembers(AsText(data)) + "}";
}

std::string TableHuman(const TableResult& table) {
  std::string status =
      table.status.empty() ? std::string("empty") : Preview(table.status, 8);
  std::string expiry = FormatExpiry(table.expiry_date, table.expiry_time);
  // The bare word is spelled out because a table without an expiry is not cached, which a reader
  // could otherwise take for one that never expires.
  if (expiry == "none") expiry = "none (not kept in the cache)";
  std::string out = "  table status " + status + ", expires " + expiry + ", " +
                    std::to_string(table.piece_count) +
                    (table.piece_count == 1 ? " piece, " : " pieces, ") +
                    std::to_string(table.total_length) + " bytes\n";
  if (!table.records.empty()) {
    // The shown names are collected first because the column width depends on the longest one.
    // fields[i] belongs to records[i], so both loops must go through all records in the same
    // order. With names "ab" and "longname" the width grows from 5 to 8.
    std::vector<std::string> fields;
    std::size_t field_width = 5;  // "field"
    for (const TableRecord& record : table.records) {
      fields.push_back(LooksLikeText(record.field)
                           ? record.field
                           : HexPreview(record.field, 4));
      field_width = std::max(field_width, fields.back().size());
    }
    out += "    " + PadRight("field", field_width) + "  length  data\n";
    for (std::size_t i = 0; i < table.records.size(); ++i) {
      const TableRecord& record = table.records[i];
      out += "    " + PadRight(fields[i], field_width) + "  " +
             PadLeft(std::to_string(record.data.size()), 6) + "  " +
             Preview(AsText(record.data), kPreviewChars) + "\n";
    }
  }
  if (table.empty_pieces > 0) {
    out += "  " + std::to_string(table.empty_pieces) +
           (table.empty_pieces == 1 ? " empty entry" : " empty entries") +
           " (fields the server had no data for)\n";
  }
  return out;
}

std::string TableJson(const TableResult& table) {
  std::string out =
      "{\"kind\":\"table\",\"status\":" + JsonString(table.status) +
      ",\"expiry_date\":" + std::to_string(table.expiry_date) +
      ",\"expiry_time\":" + std::to_string(table.expiry_time) +
      ",\"pieces\":" + std::to_string(table.piece_count) +
      ",\"total_length\":" + std::to_string(table.total_length) +
      ",\"empty_pieces\":" + std::to_string(table.empty_pieces) +
      ",\"records\":[";
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    const TableRecord& record = table.records[i];
    // The comma goes before each record but the first, so one record or none still gives valid
    // JSON.
    if (i > 0) out += ",";
    out += "{\"field\":" + JsonString(record.field) +
           ",\"length\":" + std::to_string(record.data.size()) + "," +
           JsonBytesMembers(AsText(record.data)) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace

// Judges what the server said, which is separate from whether the engine got an answer. It returns
// the untouched default answer when there is nothing to judge: no result, a result other than Ok,
// no data, or data that does not decode. FormatJson shows that default as null, and ExitCodeFor
// then goes by the engine's result.
ServerAnswer ServerAnswerOf(const Outcome& o) {
  ServerAnswer answer;
  if (o.end != Outcome::End::kResult || o.result != bek::Ok) return answer;
  auto judge = [&answer](std::string status,
                         std::initializer_list<std::string_view> good) {
    answer.status = std::move(status);
    // Refused is assumed until the status equals one of the good ones exactly, so an unfamiliar
    // status counts as a refusal.
    answer.verdict = ServerVerdict::kRefused;
    for (const std::string_view ok : good) {
      if (answer.status == ok) answer.verdict = ServerVerdict::kAccepted;
    }
    return answer;
  };
  switch (DataKindFor(o.cmd, o.queued)) {
    case DataKind::kStatusBody: {
      if (!o.has_data) return answer;
      const auto body = DecodeStatusBody(o.data.data(), o.data.size());
      if (!body) return answer;
      // What counts as good depends on the command: "0010" is accepted for kCmdAsyncCheck but
      // refused for kCmdCheckAccount, and kCmdAsyncCancel accepts only "0020", so even "0000" is a
      // refusal there. kCmdAsyncQuery gets here only when it was not queued.
      switch (o.cmd) {
        case bek::kCmdAsyncQuery:
        case bek::kCmdAsyncCheck:
          return judge(body->status, {"0000", "0010"});
        case bek::kCmdAsyncCancel:
          return judge(body->status, {"0020"});
        default:
          return judge(body->status, {"0000"});
      }
    }
    case DataKind::kTable: {
      if (!o.has_data) return answer;
      const auto table =
          DecodeTableResult(o.data.data(), o.data.size(), nullptr);
      if (!table) return answer;
      // A table that decodes but has an empty status is its own case: the engine reports Ok, yet
      // no server answer stands behind it. This verdict also makes the caller look for a reason in
      // the log.
      if (table->status.empty()) {
        answer.verdict = ServerVerdict::kNoAnswer;
        return answer;
      }
      return judge(table->status, {"0000"});
    }
    case DataKind::kAsync:
      // Asynchronous data is not searched for a status here; it has to come from outside through
      // reported_status. Without it the verdict stays unknown even though data was delivered.
      if (!o.reported_status) return answer;
      return judge(*o.reported_status, {"0000"});
    case DataKind::kNone:
      break;
  }
  return answer;
}

// The single place that ties a command to a data layout. A new command with decodable data must be
// added here, or its block is shown raw and its status is not judged.
DataKind DataKindFor(int32_t cmd, bool queued) {
  switch (cmd) {
    case bek::kCmdCheckAccount:
    case bek::kCmdChangePassword:
    case bek::kCmdAsyncCheck:
    case bek::kCmdAsyncCancel:
    case bek::kCmdSalesAuth:
      return DataKind::kStatusBody;
    case bek::kCmdQueryTables:
      return DataKind::kTable;
    case bek::kCmdAsyncQuery:
      // The same command has two layouts: called synchronously it returns the server's status
      // body, while queued it is delivered with the query's data.
      return queued ? DataKind::kAsync : DataKind::kStatusBody;
    default:
      return DataKind::kNone;
  }
}

std::string FormatUsageErrorJson(const std::string& message, int exit_code) {
  return "{\"outcome\":\"usage_error\",\"error\":" + JsonString(message) +
         ",\"exit_code\":" + std::to_string(exit_code) + "}\n";
}

int ExitCodeFor(const Outcome& outcome) {
  switch (outcome.end) {
    case Outcome::End::kResult:
      switch (ServerAnswerOf(outcome).verdict) {
        case ServerVerdict::kNoAnswer:
          return kExitNoServerAnswer;
        case ServerVerdict::kRefused:
          return kExitServerRefused;
        case ServerVerdict::kAccepted:
        case ServerVerdict::kUnknown:
          break;
      }
      return ExitCodeForResult(outcome.result);
    case Outcome::End::kNotAccepted:
      return kExitNotAccepted;
    case Outcome::End::kTimedOut:
      return kExitTimedOut;
    case Outcome::End::kCancelled:
      // --cancel-after asked for the cancel: when Cancel found the request,
      // the run did what it was told.
      return outcome.cancel_result == 0 ? kExitOk : kExitCancelled;
    case Outcome::End::kNoResult:
      return kExitOk;
  }
  return kExitOtherResult;
}

// Gives the indented lines under the headline. has_data and an empty block are different things:
// without data nothing is printed, while an empty block is still described according to its kind.
std::string DescribeDataHuman(DataKind kind, const Bytes& data, bool has_data) {
  if (!has_data) return "";
  switch (kind) {
    case DataKind::kStatusBody: {
      const auto body = DecodeStatusBody(data.data(), data.size());
      if (!body) return RawHuman(data);
      std::string out = "  server status " + Preview(body->status, 8);
      if (body->payload.empty()) return out + ", no payload\n";
      return out + ", payload " +
             Preview(AsText(body->payload), kPreviewChars) + "\n";
    }
    case DataKind::kTable: {
      std::string why;
      const auto table = DecodeTableResult(data.data(), data.size(), &why);
      // The reason for the failed decoding is printed along with the raw bytes, so a damaged table
      // can be examined from the output alone.
      if (!table)
        return "  not a table result (" + why + ")\n" + RawHuman(data);
      return TableHuman(*table);
    }
    case DataKind::kAsync: {
      // A query that ended without data is delivered as an empty block.
      if (data.empty()) return "  no data\n";
      const auto async = DecodeAsyncData(data.data(), data.size());
      if (!async) return "  not asynchronous query data\n" + RawHuman(data);
      return "  field " + Preview(async->key, 8) + ", " +
             std::to_string(async->payload.size()) +
             " bytes: " + Preview(AsText(async->payload), kPreviewChars) + "\n";
    }
    case DataKind::kNone:
      break;
  }
  return RawHuman(data);
}

// Returns one JSON value for the "data" member, using the same decoding as DescribeDataHuman. The
// reason for a failed decoding is not passed on; the kind "raw" is the only sign of it.
std::string DescribeDataJson(DataKind kind, const Bytes& data, bool has_data) {
  if (!has_data) return "null";
  switch (kind) {
    case DataKind::kStatusBody: {
      const auto body = DecodeStatusBody(data.data(), data.size());
      if (!body) return RawJson(data);
      return "{\"kind\":\"status\",\"status\":" + JsonString(body->status) +
             ",\"payload_length\":" + std::to_string(body->payload.size()) +
             "," + JsonBytesMembers(AsText(body->payload)) + "}";
    }
    case DataKind::kTable: {
      const auto table = DecodeTableResult(data.data(), data.size(), nullptr);
      if (!table) return RawJson(data);
      return TableJson(*table);
    }
    case DataKind::kAsync: {
      // An empty block becomes null here, the same as no block at all; "length" is 0 in both
      // cases.
      if (data.empty()) return "null";
      const auto async = DecodeAsyncData(data.data(), data.size());
      if (!async) return RawJson(data);
      return "{\"kind\":\"async\",\"key\":" + JsonString(async->key) +
             ",\"payload_length\":" + std::to_string(async->payload.size()) +
             "," + JsonBytesMembers(AsText(async->payload)) + "}";
    }
    case DataKind::kNone:
      break;
  }
  // Commands without a known layout end here, so FormatJson can print "data_kind" as "none" next
  // to a data object of kind "raw".
  return RawJson(data);
}

// Each end other than kResult returns its own single line. Only a result goes on below, where the
// headline is built piece by piece and followed by the status, data and reason lines that apply.
std::string FormatHuman(const Outcome& o) {
  const std::string name = o.command;
  switch (o.end) {
    case Outcome::End::kNotAccepted:
      return name + ": not accepted: " + o.facade_call + " returned " +
             std::to_string(o.facade_result) +
             (o.facade_call == "GetData" || o.facade_call == "ExecReq"
                  ? " (the request document was not parsed, or the engine "
                    "is not running)\n"
                  : " (the engine is not running)\n");
    case Outcome::End::kTimedOut:
      return name + ": no result within " + std::to_string(o.elapsed_ms) +
             " ms (cookie " + std::to_string(o.cookie) + "); stopped waiting\n";
    case Outcome::End::kCancelled:
      return name + ": cancelled after " + std::to_string(o.elapsed_ms) +
             " ms (cookie " + std::to_string(o.cookie) + "): Cancel returned " +
             std::to_string(o.cancel_result) +
             (o.cancel_result == 0 ? ", no result will be delivered\n"
                                   : ", the request was no longer listed\n");
    case Outcome::End::kNoResult:
      return name + ": accepted (cookie " + std::to_string(o.cookie) +
             "); a notice has no result of its own\n";
    case Outcome::End::kResult:
      break;
  }
  std::string out = name + ": " + std::string(ResultCodeName(o.result)) + " (" +
                    std::to_string(o.result) + ")";
  const ServerAnswer answer = ServerAnswerOf(o);
  if (answer.verdict == ServerVerdict::kNoAnswer) {
    out += ", no answer from the server";
  } else if (answer.verdict == ServerVerdict::kRefused) {
    out += ", refused by the server (status " + Preview(answer.status, 8) + ")";
  }
  if (o.queued) {
    out += ", cookie " + std::to_string(o.cookie);
    // Shown only when the numbers differ, which can happen when a delivery for any cookie was
    // accepted, or when the command number was read from a user's document.
    if (o.delivered_cmd != o.cmd) {
      out += ", delivered as command " + std::to_string(o.delivered_cmd);
    }
    out += ", after " + std::to_string(o.elapsed_ms) + " ms";
  } else {
    out += ", " + std::to_string(o.elapsed_ms) + " ms";
  }
  out += "\n";
  if (o.reported_status) {
    out += "  server status " + Preview(*o.reported_status, 8) + "\n";
  }
  out += DescribeDataHuman(DataKindFor(o.cmd, o.queued), o.data, o.has_data);
  if (o.failure_reason) out += "  reason: " + *o.failure_reason + "\n";
  return out;
}

// Builds the object from left to right: members common to every end, then those of this end, then
// the time and exit code. The pieces in the middle begin with a comma and the last one closes the
// brace, so a new member must keep to that pattern.
std::string FormatJson(const Outcome& o) {
  std::string out = "{\"command\":" + JsonString(o.command) +
                    ",\"cmd\":" + std::to_string(o.cmd) + ",\"mode\":\"" +
                    std::string(ModeName(o.queued)) + "\",\"outcome\":\"" +
                    std::string(EndName(o.end)) + "\"";
  // A synchronous request has no cookie, so the member is left out rather than printed as 0.
  if (o.queued) out += ",\"cookie\":" + std::to_string(o.cookie);
  switch (o.end) {
    case Outcome::End::kNotAccepted:
      out += ",\"facade_call\":" + JsonString(o.facade_call) +
             ",\"facade_result\":" + std::to_string(o.facade_result);
      break;
    case Outcome::End::kCancelled:
      out += ",\"cancel_result\":" + std::to_string(o.cancel_result);
      break;
    case Outcome::End::kResult: {
      const DataKind kind = DataKindFor(o.cmd, o.queued);
      out += ",\"delivered_cmd\":" + std::to_string(o.delivered_cmd) +
             ",\"result\":" + std::to_string(o.result) + ",\"result_name\":\"" +
             std::string(ResultCodeName(o.result)) +
             "\",\"length\":" + std::to_string(o.has_data ? o.data.size() : 0) +
             ",\"data_kind\":\"" + std::string(KindName(kind)) +
             "\",\"data\":" + DescribeDataJson(kind, o.data, o.has_data);
      const ServerAnswer answer = ServerAnswerOf(o);
      out += ",\"server_status\":";
      // The status is printed only when it was judged. Printing the empty string for an unknown or
      // missing answer would look like a status the server had sent.
      out += answer.verdict == ServerVerdict::kUnknown ||
                     answer.verdict == ServerVerdict::kNoAnswer
                 ? std::string("null")
                 : JsonString(answer.status);
      out += ",\"server_verdict\":";
      out += VerdictJson(answer.verdict);
      out += ",\"failure_reason\":";
      out += o.failure_reason ? JsonString(*o.failure_reason) : "null";
      break;
    }
    case Outcome::End::kTimedOut:
    case Outcome::End::kNoResult:
      // These two ends have no members of their own; "outcome" already says what happened.
      break;
  }
  out += ",\"elapsed_ms\":" + std::to_string(o.elapsed_ms) +
         ",\"exit_code\":" + std::to_string(ExitCodeFor(o)) + "}\n";
  return out;
}

}  // namespace bek::cli
