#include "host_settings.h"

#include <bekobj/bekobj.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <toml++/toml.h>

namespace bek::host {
namespace {

// The engine reads no larger settings file.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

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

std::string FindSettingsFile() {
  // The engine's settings report names the file it would read now on its
  // first line: "file: <absolute path> (<how it was found>)", or
  // "file: none (...)". Asking it keeps the host's search the engine's.
  const int length = BEKGetSettings(nullptr, nullptr, 0, nullptr);
  if (length <= 0) return std::string();
  std::string report(static_cast<std::size_t>(length) + 1, '\0');
  const int copied =
      BEKGetSettings(nullptr, report.data(), length + 1, nullptr);
  if (copied <= 0) return std::string();
  // A file changed between the two calls leaves a report cut to the buffer;
  // its first line is what counts.
  report.resize(static_cast<std::size_t>(std::min(copied, length)));
  const std::string_view prefix = "file: ";
  const std::size_t end = report.find('\n');
  std::string_view line = std::string_view(report).substr(0, end);
  if (line.substr(0, prefix.size()) != prefix) return std::string();
  line.remove_prefix(prefix.size());
  // The path is absolute and the way it was found carries no " (".
  const std::size_t how = line.rfind(" (");
  if (how == std::string_view::npos || line.empty() || line[0] != '/') {
    return std::string();
  }
  return std::string(line.substr(0, how));
}

void ReadHostTable(const std::string& path, ClientLimits* limits,
                   std::vector<std::string>* problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems->push_back(path + ": cannot be read");
    return;
  }
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSettingsFileBytes) {
    problems->push_back(path + ": larger than " +
                        std::to_string(kMaxSettingsFileBytes) + " bytes");
    return;
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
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
