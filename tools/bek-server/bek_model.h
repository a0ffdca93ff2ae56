// The in-memory state of the reference back-end: accounts with their
// passwords and tables, and the asynchronous queries submitted so far.
#ifndef BEK_SERVER_BEK_MODEL_H_
#define BEK_SERVER_BEK_MODEL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bek-server/data_set.h"
#include "bek-server/wire.h"

namespace bek::server {

struct ModelOptions {
  // Time from submission until an asynchronous query's data is ready. 0
  // answers every submission at once.
  std::chrono::milliseconds async_delay{6000};
  // Table answers expire this long after the local clock's present minute,
  // unless the data set fixes an expiry.
  std::chrono::minutes expiry{10};
  // At most this many asynchronous queries are remembered; the oldest is
  // forgotten (and answers "9999" from then on) to make room for a new one.
  std::size_t max_queries = 4096;
  // Clock seams for tests; empty means the real clocks.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

enum class AccountStatus { kOk, kWrongPassword, kUnknownAccount };

struct TableAnswer {
  bool known_account = false;
  Expiry expiry;
  // One per requested field the table holds, in request order (a field
  // requested twice appears twice).
  std::vector<TableRecord> records;
};

// An answer in the status-body shape: status text and payload.
struct AsyncAnswer {
  std::string_view status;
  std::string payload;
};

// Owned by the server (or a test). Safe to call from any thread: every
// operation takes mutex_ for its whole span, and nothing is called out
// under it.
class BekModel {
 public:
  BekModel(DataSet data, ModelOptions options);

  AccountStatus CheckAccount(const std::string& account,
                             const std::string& password) const;
  // Changes the password when `old_password` matches.
  AccountStatus ChangePassword(const std::string& account,
                               const std::string& old_password,
                               const std::string& new_password);
  bool HasAccount(const std::string& account) const;

  TableAnswer QueryTable(const std::string& account,
                         const std::vector<std::string>& fields) const;

  // "0000" with the field's data when the delay is 0; "0010" with a new
  // query id otherwise; "0001" (no payload) for an unknown account or
  // field.
  AsyncAnswer SubmitQuery(const std::string& account, const std::string& field);
  // "0010" while pending, "0000" with the data once ready (again at every
  // later check), "0020" after a cancellation, "9999" for an id that this
  // account never got or that was forgotten.
  AsyncAnswer CheckQuery(const std::string& account, const std::string& id);
  // "0020" (also for a query already cancelled or ready), "9999" as above.
  AsyncAnswer CancelQuery(const std::string& account, const std::string& id);

  // The expiry a table answer given now carries.
  Expiry CurrentExpiry() const;

  void SetAsyncDelay(std::chrono::milliseconds delay);
  std::size_t QueryCount() const;

 private:
  struct Query {
    std::string account;
    std::string data;
    std::chrono::steady_clock::time_point ready_at;
    bool cancelled = false;
  };

  std::chrono::steady_clock::time_point SteadyNow() const;
  // REQUIRES: mutex_ held.
  Query* FindQuery(const std::string& account, const std::string& id);

  // Constant after construction.
  const std::chrono::minutes expiry_;
  const std::size_t max_queries_;
  const std::function<std::chrono::steady_clock::time_point()> steady_now_;
  const std::function<std::chrono::system_clock::time_point()> wall_now_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  DataSet data_;
  std::chrono::milliseconds async_delay_;
  uint64_t next_query_number_ = 1;
  std::map<std::string, Query> queries_;  // by id ("Q1", "Q2", ...)
  std::deque<std::string> query_order_;   // ids, oldest first
};

}  // namespace bek::server

#endif  // BEK_SERVER_BEK_MODEL_H_
