/*
 * Runs a BekServer inside the process and keeps a list of the requests it has served. Start loads
 * the optional data file, hooks Record into the server and binds a port; from then on the server's
 * threads append to the list while callers count, copy or wait on it. One mutex guards the list,
 * and its growing length lets a caller use an earlier count as a start index.
 */
#include "embedded_server.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bek-server/bek_server.h"
#include "bek-server/data_set.h"

namespace bek::cli {

std::unique_ptr<EmbeddedServer> EmbeddedServer::Start(const Options& options,
                                                      std::string* error) {
  server::ServerOptions server_options;
  if (options.data_file) {
    server::DataSet data;
    if (!server::LoadDataFile(*options.data_file, &data, error)) {
      return nullptr;
    }
    server_options.data = std::move(data);
  }
  server_options.async_delay = options.async_delay;
  // Plain new, because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<EmbeddedServer> self(new EmbeddedServer());
  self->log_to_stderr_ = options.log_to_stderr;
  // The hook keeps this bare pointer, which stays valid when the unique_ptr is moved to the
  // caller.
  EmbeddedServer* raw = self.get();
  server_options.on_request = [raw](const server::RequestRecord& record) {
    raw->Record(record);
  };
  self->server_ =
      std::make_unique<server::BekServer>(std::move(server_options));
  std::string why;
  // Port 0 lets the system pick a free one; the return value is the port really bound.
  self->port_ = self->server_->Start("127.0.0.1", 0, &why);
  if (self->port_ <= 0) {
    *error = "the embedded back-end did not start: " + why;
    return nullptr;
  }
  return self;
}

EmbeddedServer::~EmbeddedServer() {
  // Stopped before the members go: server_ is declared first and would be destroyed last, after
  // the mutex and list its hook uses.
  if (server_) server_->Stop();
}

std::string EmbeddedServer::HostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void EmbeddedServer::Record(const server::RequestRecord& record) {
  ServedRequest served{record.page, record.status, record.Text()};
  if (log_to_stderr_) {
    std::fprintf(stderr, "server: %s\n", served.line.c_str());
  }
  std::lock_guard lock(mutex_);
  served_.push_back(std::move(served));
  recorded_.notify_all();
}

std::size_t EmbeddedServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return served_.size();
}

std::size_t EmbeddedServer::PageCount(std::string_view page) const {
  std::lock_guard lock(mutex_);
  return PageCountLocked(page);
}

std::size_t EmbeddedServer::PageCountLocked(std::string_view page) const {
  std::size_t count = 0;
  for (const ServedRequest& served : served_) {
    if (served.page == page) ++count;
  }
  return count;
}

std::vector<ServedRequest> EmbeddedServer::RequestsSince(
    std::size_t from) const {
  std::lock_guard lock(mutex_);
  // Also keeps begin() + from within the list.
  if (from >= served_.size()) return {};
  return std::vector<ServedRequest>(served_.begin() + from, served_.end());
}

bool EmbeddedServer::WaitForPageCountAbove(
    std::string_view page, std::size_t count,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, limit,
                            [&] { return PageCountLocked(page) > count; });
}

}  // namespace bek::cli
