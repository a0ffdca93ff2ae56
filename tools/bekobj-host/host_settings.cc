#include "host_settings.h"

#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace bek::host {
namespace {

// An integer key of [host] within [low, high]; anything else is a problem
// and leaves *out alone.
template <typename T>
void ReadInteger(const toml::table& host, const std::string& path,
                 const char* key, int64_t low, int64_t high, T* out,
                 std::vector<std::string>* problems) {
  const toml::node* node = host.get(key);
  if (node == nullptr) return;
  const std::optional<int64_t> value = node->value_exact<int64_t>();
  if (!value || *value < low || *value > high) {
    problems->push_back(path + ": [host] " + key + " must be an integer from " +
                        std::to_string(low) + " to " + std::to_string(high));
    return;
  }
  *out = static_cast<T>(*value);
}

}  // namespace

void ReadHostTable(const std::string& path, ClientLimits* limits,
                   std::vector<std::string>* problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems->push_back(path + ": cannot be read");
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  toml::table root;
  try {
    root = toml::parse(text.str(), path);
  } catch (const toml::parse_error& e) {
    problems->push_back(path + ": line " +
                        std::to_string(e.source().begin.line) + ": " +
                        std::string(e.description()));
    return;
  }
  const toml::node* node = root.get("host");
  if (node == nullptr) return;
  const toml::table* host = node->as_table();
  if (host == nullptr) {
    problems->push_back(path + ": host must be a table");
    return;
  }
  for (const auto& [key, value] : *host) {
    if (key != "max_listed" && key != "max_pending_bytes") {
      problems->push_back(path + ": [host] unknown key " +
                          std::string(key.str()));
    }
  }
  ReadInteger(*host, path, "max_listed", 1,
              static_cast<int64_t>(kMaxListedLimit), &limits->max_listed,
              problems);
  ReadInteger(*host, path, "max_pending_bytes", 1,
              static_cast<int64_t>(kMaxPendingBytesLimit),
              &limits->max_pending_bytes, problems);
}

}  // namespace bek::host
