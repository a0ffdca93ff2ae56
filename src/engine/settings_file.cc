#include "engine/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <utility>

// Header-only: the engine carries its own copy of the parser (hidden like
// the rest of the library), so libBEKObj.so depends on no further shared
// object.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "engine/module_path.h"

namespace bek {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxMs = 86400000;  // one day

// One key of the file. `check` reads the node into `settings` and returns
// "" or what is wrong with the value; `show` prints the value in effect.
struct Key {
  const char* table;
  const char* name;
  std::string (*check)(const toml::node& node, const fs::path& base,
                       EngineSettings& settings);
  std::string (*show)(const EngineSettings& settings);
};

template <auto Member, int64_t Min, int64_t Max>
std::string CheckInt(const toml::node& node, const fs::path&,
                     EngineSettings& settings) {
  const std::optional<int64_t> value = node.value_exact<int64_t>();
  if (!node.is_integer() || !value) return "must be an integer";
  if (*value < Min || *value > Max) {
    return std::to_string(*value) + " is out of range " + std::to_string(Min) +
           ".." + std::to_string(Max);
  }
  using Field = std::remove_reference_t<decltype(settings.*Member)>;
  settings.*Member = static_cast<Field>(*value);
  return std::string();
}

template <auto Member>
std::string ShowInt(const EngineSettings& settings) {
  return std::to_string(settings.*Member);
}

template <auto Member>
std::string CheckBool(const toml::node& node, const fs::path&,
                      EngineSettings& settings) {
  if (!node.is_boolean()) return "must be true or false";
  settings.*Member = *node.value<bool>();
  return std::string();
}

template <auto Member>
std::string ShowBool(const EngineSettings& settings) {
  return settings.*Member ? "true" : "false";
}

// A text without control bytes (it goes into a log line and a libcurl
// option), or the reason it is not one.
std::string TextOf(const toml::node& node, std::string& text) {
  if (!node.is_string()) return "must be a string";
  text = *node.value<std::string>();
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "must not hold control characters";
  }
  return std::string();
}

template <auto Member>
std::string Quoted(const EngineSettings& settings) {
  return "\"" + settings.*Member + "\"";
}

template <auto Member>
std::string CheckText(const toml::node& node, const fs::path&,
                      EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (error.empty()) settings.*Member = std::move(text);
  return error;
}

// A path named by the file: relative ones are taken from the file's
// directory, so that a file means the same wherever the host runs.
std::string Absolute(const std::string& text, const fs::path& base) {
  if (text.empty()) return text;
  fs::path path(text);
  if (path.is_relative()) path = base / path;
  return path.lexically_normal().string();
}

std::string CheckDir(const toml::node& node, const fs::path& base,
                     EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (error.empty()) settings.log_dir = Absolute(text, base);
  return error;
}

std::string CheckTls(const toml::node& node, const fs::path&,
                     EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (!error.empty()) return error;
  if (text == "auto") {
    settings.tls = EngineSettings::Tls::kAuto;
  } else if (text == "always") {
    settings.tls = EngineSettings::Tls::kAlways;
  } else if (text == "never") {
    settings.tls = EngineSettings::Tls::kNever;
  } else {
    return "\"" + text + "\" is not one of \"auto\", \"always\", \"never\"";
  }
  return std::string();
}

std::string ShowTls(const EngineSettings& settings) {
  switch (settings.tls) {
    case EngineSettings::Tls::kAlways:
      return "\"always\"";
    case EngineSettings::Tls::kNever:
      return "\"never\"";
    case EngineSettings::Tls::kAuto:
      break;
  }
  return "\"auto\"";
}

// Whether `path` is a file this process can read, or with `directory` a
// directory it can read and search.
bool Readable(const std::string& path, bool directory) {
  std::error_code code;
  return directory ? fs::is_directory(path, code) &&
                         ::access(path.c_str(), R_OK | X_OK) == 0
                   : fs::is_regular_file(path, code) &&
                         ::access(path.c_str(), R_OK) == 0;
}

// The trust keys. A file or directory that cannot be read is a problem
// that leaves the requests failing closed (tls_trust_broken) rather than
// trusting the system store the setting meant to replace. `Directory` tells
// a CA directory (read and searched) from a CA file.
template <auto Member, bool Directory>
std::string CheckTrust(const toml::node& node, const fs::path& base,
                       EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (!error.empty()) return error;
  const std::string& path = settings.*Member = Absolute(text, base);
  if (path.empty()) return std::string();
  if (!Readable(path, Directory)) {
    settings.tls_trust_broken = true;
    return "\"" + path + "\" is not a readable " +
           (Directory ? "directory" : "file") + "; TLS requests will fail";
  }
  return std::string();
}

bool IsBase64(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// libcurl's form: "sha256//<base64>" hashes joined by ';', or the path of
// a public key file (PEM or DER).
std::string CheckPinnedKey(const toml::node& node, const fs::path& base,
                           EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (!error.empty()) return error;
  if (text.empty()) {
    settings.pinned_public_key.clear();
    return std::string();
  }
  static constexpr std::string_view kHash = "sha256//";
  if (text.compare(0, kHash.size(), kHash) == 0) {
    std::string_view rest(text);
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      const std::string_view item = rest.substr(0, end);
      if (item.compare(0, kHash.size(), kHash) != 0 ||
          !IsBase64(item.substr(kHash.size()))) {
        return "\"" + text + "\" is not a list of sha256//<base64> hashes";
      }
      rest = end == std::string_view::npos ? std::string_view()
                                           : rest.substr(end + 1);
    }
    settings.pinned_public_key = text;
    return std::string();
  }
  settings.pinned_public_key = Absolute(text, base);
  if (!Readable(settings.pinned_public_key, false)) {
    settings.tls_trust_broken = true;
    return "\"" + settings.pinned_public_key +
           "\" is neither sha256//<base64> hashes nor a readable key file; "
           "TLS requests will fail";
  }
  return std::string();
}

std::string CheckProxy(const toml::node& node, const fs::path&,
                       EngineSettings& settings) {
  std::string text;
  std::string error = TextOf(node, text);
  if (!error.empty()) return error;
  if (text.empty()) {
    return "must be \"environment\", \"none\" or a proxy URL";
  }
  if (text.find(' ') != std::string::npos) {
    return "must be \"environment\", \"none\" or a proxy URL (no spaces)";
  }
  settings.proxy = std::move(text);
  return std::string();
}

// A proxy URL may carry credentials ("http://user:secret@proxy:3128"); the
// log and the report show "***" in place of the password.
std::string MaskedProxy(const EngineSettings& settings) {
  std::string text = settings.proxy;
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The last '@' of the whole text (see WithoutCredentials): a password
  // with an unencoded '/' must not end the user part early.
  const size_t at = text.rfind('@');
  if (at != std::string::npos && at >= start) {
    const size_t colon = text.find(':', start);
    if (colon != std::string::npos && colon < at) {
      text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  return "\"" + text + "\"";
}

using S = EngineSettings;

// Every key, in the order of the log line and the report.
const Key kKeys[] = {
    {"engine", "workers", &CheckInt<&S::workers, 1, 64>, &ShowInt<&S::workers>},
    {"engine", "purge_interval_ms", &CheckInt<&S::purge_interval_ms, 1, kMaxMs>,
     &ShowInt<&S::purge_interval_ms>},
    {"http", "request_timeout_ms", &CheckInt<&S::request_timeout_ms, 1, kMaxMs>,
     &ShowInt<&S::request_timeout_ms>},
    {"http", "connect_timeout_ms", &CheckInt<&S::connect_timeout_ms, 1, kMaxMs>,
     &ShowInt<&S::connect_timeout_ms>},
    {"http", "request_deadline_ms",
     &CheckInt<&S::request_deadline_ms, 0, kMaxMs>,
     &ShowInt<&S::request_deadline_ms>},
    {"http", "tls", &CheckTls, &ShowTls},
    {"http", "ca_file", &CheckTrust<&S::ca_file, false>, &Quoted<&S::ca_file>},
    {"http", "ca_path", &CheckTrust<&S::ca_path, true>, &Quoted<&S::ca_path>},
    {"http", "pinned_public_key", &CheckPinnedKey,
     &Quoted<&S::pinned_public_key>},
    {"http", "proxy", &CheckProxy, &MaskedProxy},
    {"http", "no_proxy", &CheckText<&S::no_proxy>, &Quoted<&S::no_proxy>},
    {"backend", "fail_fast", &CheckBool<&S::fail_fast>,
     &ShowBool<&S::fail_fast>},
    {"backend", "backoff_initial_ms",
     &CheckInt<&S::backoff_initial_ms, 1, kMaxMs>,
     &ShowInt<&S::backoff_initial_ms>},
    {"backend", "backoff_max_ms", &CheckInt<&S::backoff_max_ms, 1, kMaxMs>,
     &ShowInt<&S::backoff_max_ms>},
    {"async", "poll_interval_ms", &CheckInt<&S::poll_interval_ms, 1, kMaxMs>,
     &ShowInt<&S::poll_interval_ms>},
    {"cache", "tables", &CheckInt<&S::tables, 1, 1000000>,
     &ShowInt<&S::tables>},
    {"log", "dir", &CheckDir, &Quoted<&S::log_dir>},
    {"log", "max_file_mib", &CheckInt<&S::log_max_file_mib, 1, 4096>,
     &ShowInt<&S::log_max_file_mib>},
    {"log", "files_per_day", &CheckInt<&S::log_files_per_day, 1, 1000>,
     &ShowInt<&S::log_files_per_day>},
    {"log", "days", &CheckInt<&S::log_days, 1, 3650>, &ShowInt<&S::log_days>},
};

// Tables of the file that belong to someone else: the automation host
// (bekobj-host) reads [host] from the same file.
constexpr const char* kForeignTables[] = {"host"};

bool IsKnownTable(std::string_view name) {
  for (const Key& key : kKeys) {
    if (name == key.table) return true;
  }
  return false;
}

bool IsForeignTable(std::string_view name) {
  for (const char* table : kForeignTables) {
    if (name == table) return true;
  }
  return false;
}

const Key* FindKey(std::string_view table, std::string_view name) {
  for (const Key& key : kKeys) {
    if (table == key.table && name == key.name) return &key;
  }
  return nullptr;
}

std::string FullName(const Key& key) {
  return std::string(key.table) + "." + key.name;
}

std::string Shown(const Key& key, const EngineSettings& settings) {
  return key.show(settings);
}

// "Settings file <path>: <text>".
std::string Problem(const std::string& path, const std::string& text) {
  return "Settings file " + path + ": " + text;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

LoadedSettings ParseSettingsText(std::string_view text, const std::string& path,
                                 const std::string& found_by) {
  LoadedSettings loaded;
  loaded.path = path;
  loaded.found_by = found_by;
  const fs::path base = fs::path(path).parent_path();
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    const toml::source_region& where = error.source();
    loaded.problems.push_back(
        Problem(path, "line " + std::to_string(where.begin.line) + ": " +
                          std::string(error.description()) +
                          "; the file is not used, defaults apply"));
    return loaded;
  }
  EngineSettings& settings = loaded.settings;
  // toml++ hands the keys out sorted by name; the problems are told in the
  // order of the file's lines.
  std::vector<std::pair<uint32_t, std::string>> problems;
  const auto note = [&](const toml::source_region& where, std::string text) {
    problems.emplace_back(where.begin.line, Problem(path, text));
  };
  for (auto&& [table_key, table_node] : root) {
    const std::string table_name(table_key.str());
    if (IsForeignTable(table_name)) continue;
    if (!IsKnownTable(table_name)) {
      note(table_key.source(), "unknown key \"" + table_name + "\"; ignored");
      continue;
    }
    const toml::table* table = table_node.as_table();
    if (table == nullptr) {
      note(table_key.source(), "\"" + table_name + "\" must be a table ([" +
                                   table_name + "]); ignored");
      continue;
    }
    for (auto&& [key_name, node] : *table) {
      const std::string name(key_name.str());
      const Key* key = FindKey(table_name, name);
      if (key == nullptr) {
        note(key_name.source(),
             "unknown key \"" + table_name + "." + name + "\"; ignored");
        continue;
      }
      EngineSettings tried = settings;
      // Cleared so that `broke` tells whether this key broke the trust.
      tried.tls_trust_broken = false;
      const std::string error = key->check(node, base, tried);
      // A trust setting that cannot be read still applies (and marks the
      // trust broken), so that requests fail closed instead of trusting
      // the store it meant to replace.
      const bool broke = tried.tls_trust_broken;
      tried.tls_trust_broken =
          tried.tls_trust_broken || settings.tls_trust_broken;
      if (error.empty() || broke) {
        settings = std::move(tried);
        loaded.from_file.insert(FullName(*key));
      }
      if (!error.empty()) {
        const EngineSettings defaults;
        note(key_name.source(),
             "\"" + FullName(*key) + "\": " + error +
                 (broke ? std::string()
                        : "; default " + Shown(*key, defaults) + " kept"));
      }
    }
  }
  std::stable_sort(
      problems.begin(), problems.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& problem : problems) {
    loaded.problems.push_back(std::move(problem.second));
  }
  if (settings.backoff_max_ms < settings.backoff_initial_ms) {
    loaded.problems.push_back(
        Problem(path, "\"backend.backoff_max_ms\": " +
                          std::to_string(settings.backoff_max_ms) +
                          " is below backend.backoff_initial_ms (" +
                          std::to_string(settings.backoff_initial_ms) +
                          "); backend.backoff_initial_ms used for both"));
    settings.backoff_max_ms = settings.backoff_initial_ms;
  }
  return loaded;
}

LoadedSettings ReadSettingsFile(const std::string& named,
                                const std::string& found_by) {
  fs::path whole = named;
  if (whole.is_relative()) {
    std::error_code code;
    const fs::path absolute = fs::absolute(whole, code);
    if (!code) whole = absolute;
  }
  const std::string path = whole.lexically_normal().string();
  LoadedSettings loaded;
  loaded.path = path;
  loaded.found_by = found_by;
  std::error_code code;
  if (fs::is_directory(path, code)) {
    loaded.problems.push_back(
        Problem(path, "is a directory, not a file; defaults apply"));
    return loaded;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    loaded.problems.push_back(Problem(path, std::string("cannot be read (") +
                                                std::strerror(error) +
                                                "); defaults apply"));
    return loaded;
  }
  std::string text;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSettingsFileBytes) {
      loaded.problems.push_back(Problem(
          path, "is larger than " + std::to_string(kMaxSettingsFileBytes) +
                    " bytes; defaults apply"));
      return loaded;
    }
  }
  if (in.bad()) {
    loaded.problems.push_back(
        Problem(path, "cannot be read (input error); defaults apply"));
    return loaded;
  }
  return ParseSettingsText(text, path, found_by);
}

LoadedSettings LoadEngineSettings(const std::string& module_dir) {
  if (const char* named = std::getenv(kSettingsFileVariable);
      named != nullptr && named[0] != '\0') {
    return ReadSettingsFile(named, kSettingsFileVariable);
  }
  std::vector<std::pair<std::string, const char*>> candidates;
  if (!module_dir.empty()) {
    candidates.emplace_back(module_dir + "/bekobj.toml", "beside the library");
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    candidates.emplace_back(std::string(xdg) + "/bekobj/bekobj.toml",
                            "XDG_CONFIG_HOME");
  } else if (const std::string home = HomeDirectory(); !home.empty()) {
    candidates.emplace_back(home + "/.config/bekobj/bekobj.toml", "~/.config");
  }
  candidates.emplace_back("/etc/bekobj/bekobj.toml", "/etc/bekobj");
  for (const auto& [path, found_by] : candidates) {
    if (Exists(path)) return ReadSettingsFile(path, found_by);
  }
  return LoadedSettings();
}

std::string DescribeSettingsLine(const LoadedSettings& loaded) {
  std::string line = "Settings: file=";
  if (loaded.path.empty()) {
    line += "none (defaults)";
  } else {
    line += loaded.path + " (" + loaded.found_by + ")";
    if (!loaded.problems.empty()) {
      line += " with " + std::to_string(loaded.problems.size()) +
              (loaded.problems.size() == 1 ? " problem" : " problems");
    }
  }
  for (const Key& key : kKeys) {
    line += ' ';
    line += FullName(key);
    line += '=';
    line += Shown(key, loaded.settings);
  }
  return line;
}

std::string DescribeSettingsReport(const LoadedSettings& loaded) {
  std::ostringstream out;
  if (loaded.path.empty()) {
    out << "file: none (every setting has its default)\n";
  } else {
    out << "file: " << loaded.path << " (" << loaded.found_by << ")\n";
  }
  for (const Key& key : kKeys) {
    out << FullName(key) << " = " << Shown(key, loaded.settings) << "  ("
        << (loaded.from_file.count(FullName(key)) != 0 ? "file" : "default")
        << ")\n";
  }
  for (const std::string& problem : loaded.problems) {
    out << "problem: " << problem << "\n";
  }
  return out.str();
}

}  // namespace bek
