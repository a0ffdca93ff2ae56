#include "host_settings.h"

#include <bekobj/bekobj.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <toml++/toml.h>

namespace bek::host {
namespace {

// The engine reads no larger settings file.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0]) {
    return home;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

// The directory of the engine library this program has loaded.
std::string LibraryDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&BEKInit), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::string();
  }
  std::error_code error;
  std::filesystem::path file = std::filesystem::absolute(info.dli_fname, error);
  if (error) return std::string();
  file = std::filesystem::weakly_canonical(file, error);
  if (error || !file.has_parent_path()) return std::string();
  return file.parent_path().string();
}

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
  if (const char* named = std::getenv("BEKOBJ_CONFIG");
      named != nullptr && named[0] != '\0') {
    std::filesystem::path path = named;
    std::error_code error;
    if (path.is_relative()) {
      const std::filesystem::path absolute =
          std::filesystem::absolute(path, error);
      if (!error) path = absolute;
    }
    return path.lexically_normal().string();
  }
  std::vector<std::string> candidates;
  if (const std::string library = LibraryDirectory(); !library.empty()) {
    candidates.push_back(library + "/bekobj.toml");
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    candidates.push_back(std::string(xdg) + "/bekobj/bekobj.toml");
  } else if (const std::string home = HomeDirectory(); !home.empty()) {
    candidates.push_back(home + "/.config/bekobj/bekobj.toml");
  }
  candidates.push_back("/etc/bekobj/bekobj.toml");
  for (const std::string& path : candidates) {
    if (Exists(path)) return path;
  }
  return std::string();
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
