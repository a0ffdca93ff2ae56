/*
 * Keeps accounts, their tables and submitted queries in memory and answers requests about them.
 * SubmitQuery stores a query with its data and ready time, and CheckQuery compares that time with
 * the clock, so no timer or thread moves a query along. The changing state is shared under one
 * non-recursive mutex. The clocks are read before it is taken or after it is released, so an
 * injected clock function never runs under the lock.
 */
#include "bek-server/bek_model.h"

#include <ctime>
#include <utility>

namespace bek::server {
namespace {

// Clients read an expiry time of 0 as "already expired"; an answer that
// expires at midnight is therefore given one more minute.
Expiry ExpiryAt(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  Expiry expiry;
  // Packs the date as decimal digits: tm_year 124, tm_mon 2 and tm_mday 5 give 20240305.
  expiry.date =
      (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  // Hours and minutes form one number, 23:59 becoming 2359; seconds are dropped.
  expiry.time = static_cast<uint16_t>(local.tm_hour * 100 + local.tm_min);
  if (expiry.time == 0) expiry.time = 1;
  return expiry;
}

}  // namespace

// A limit of 0 is raised to 1 because SubmitQuery makes room by removing the front of
// query_order_, which would be empty on the first submission.
BekModel::BekModel(DataSet data, ModelOptions options)
    : expiry_(options.expiry),
      max_queries_(options.max_queries == 0 ? 1 : options.max_queries),
      steady_now_(std::move(options.steady_now)),
      wall_now_(std::move(options.wall_now)),
      data_(std::move(data)),
      async_delay_(options.async_delay) {}

std::chrono::steady_clock::time_point BekModel::SteadyNow() const {
  return steady_now_ ? steady_now_() : std::chrono::steady_clock::now();
}

AccountStatus BekModel::CheckAccount(const std::string& account,
                                     const std::string& password) const {
  std::lock_guard lock(mutex_);
  auto it = data_.accounts.find(account);
  if (it == data_.accounts.end()) return AccountStatus::kUnknownAccount;
  return it->second.password == password ? AccountStatus::kOk
                                         : AccountStatus::kWrongPassword;
}

AccountStatus BekModel::ChangePassword(const std::string& account,
                                       const std::string& old_password,
                                       const std::string& new_password) {
  // One lock spans the comparison and the assignment, so two concurrent changes cannot both
  // succeed on the same old password unless the first leaves it unchanged.
  std::lock_guard lock(mutex_);
  auto it = data_.accounts.find(account);
  if (it == data_.accounts.end()) return AccountStatus::kUnknownAccount;
  if (it->second.password != old_password) {
    return AccountStatus::kWrongPassword;
  }
  it->second.password = new_password;
  return AccountStatus::kOk;
}

bool BekModel::HasAccount(const std::string& account) const {
  std::lock_guard lock(mutex_);
  return data_.accounts.count(account) != 0;
}

Expiry BekModel::CurrentExpiry() const {
  {
    std::lock_guard lock(mutex_);
    // A fixed expiry is returned as it stands, without the midnight adjustment in ExpiryAt.
    if (data_.fixed_expiry.has_value()) return *data_.fixed_expiry;
  }
  const auto now = wall_now_ ? wall_now_() : std::chrono::system_clock::now();
  // The lifetime is added before the split into date and time, so 23:55 plus ten minutes gives the
  // next day's date and time 5.
  return ExpiryAt(std::chrono::system_clock::to_time_t(now + expiry_));
}

TableAnswer BekModel::QueryTable(const std::string& account,
                                 const std::vector<std::string>& fields) const {
  TableAnswer answer;
  // CurrentExpiry locks mutex_ itself, so calling it after the lock below would deadlock. An
  // unknown account still gets an expiry.
  answer.expiry = CurrentExpiry();
  std::lock_guard lock(mutex_);
  auto it = data_.accounts.find(account);
  if (it == data_.accounts.end()) return answer;
  answer.known_account = true;
  for (const std::string& field : fields) {
    auto record = it->second.fields.find(field);
    if (record == it->second.fields.end()) continue;
    // Tested after the lookup, so fields missing from the table do not use up the limit; matches
    // beyond kMaxRecords are dropped.
    if (answer.records.size() == kMaxRecords) break;
    answer.records.push_back(TableRecord{field, record->second});
  }
  return answer;
}

AsyncAnswer BekModel::SubmitQuery(const std::string& account,
                                  const std::string& field) {
  const auto now = SteadyNow();
  std::lock_guard lock(mutex_);
  auto it = data_.accounts.find(account);
  if (it == data_.accounts.end()) return {kStatusRefused, {}};
  auto record = it->second.fields.find(field);
  if (record == it->second.fields.end()) return {kStatusRefused, {}};
  // Without a delay nothing is stored and no id is used up.
  if (async_delay_.count() <= 0) return {kStatusOk, record->second};

  std::string id = "Q" + std::to_string(next_query_number_++);
  // Each submission adds one entry, so removing one is enough. With a limit of 2, Q3 pushes out Q1
  // even if Q1 is still pending. queries_ and query_order_ must hold the same ids.
  if (queries_.size() >= max_queries_) {
    queries_.erase(query_order_.front());
    query_order_.pop_front();
  }
  // The data is copied now, and id is copied too because it is still needed for the order and the
  // answer.
  queries_.emplace(id, Query{account, record->second, now + async_delay_});
  query_order_.push_back(id);
  return {kStatusPending, std::move(id)};
}

BekModel::Query* BekModel::FindQuery(const std::string& account,
                                     const std::string& id) {
  auto it = queries_.find(id);
  // Another account's id looks just like an unknown one.
  if (it == queries_.end() || it->second.account != account) return nullptr;
  return &it->second;
}

AsyncAnswer BekModel::CheckQuery(const std::string& account,
                                 const std::string& id) {
  const auto now = SteadyNow();
  std::lock_guard lock(mutex_);
  const Query* query = FindQuery(account, id);
  if (query == nullptr) return {kStatusUnknownQuery, {}};
  // Tested before the time, so a cancelled query never turns ready.
  if (query->cancelled) return {kStatusCancelled, {}};
  if (now < query->ready_at) return {kStatusPending, {}};
  return {kStatusOk, query->data};
}

AsyncAnswer BekModel::CancelQuery(const std::string& account,
                                  const std::string& id) {
  std::lock_guard lock(mutex_);
  Query* query = FindQuery(account, id);
  if (query == nullptr) return {kStatusUnknownQuery, {}};
  // The entry stays, still counting towards max_queries_, so that later checks can report the
  // cancellation.
  query->cancelled = true;
  return {kStatusCancelled, {}};
}

void BekModel::SetAsyncDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Queries already submitted keep their ready_at.
  async_delay_ = delay;
}

std::size_t BekModel::QueryCount() const {
  std::lock_guard lock(mutex_);
  return queries_.size();
}

}  // namespace bek::server
