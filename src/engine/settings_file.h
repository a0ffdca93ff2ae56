// The settings file: where it is looked for, how it is read and checked,
// and how the settings in effect are described.
#ifndef BEKOBJ_ENGINE_SETTINGS_FILE_H_
#define BEKOBJ_ENGINE_SETTINGS_FILE_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_settings.h"

namespace bek {

// What reading the settings came to. A plain value; any thread.
struct LoadedSettings {
  // The settings in effect: the defaults, with every good key of the file
  // applied over them. Paths are absolute (relative ones are taken from the
  // file's directory).
  EngineSettings settings;
  // The file read (or that should have been), "" when none was found.
  std::string path;
  // How the file was found, for the log ("BEKOBJ_CONFIG", "beside the
  // library", ...); "none" without a file.
  std::string found_by = "none";
  // The keys ("table.key") whose values came from the file.
  std::set<std::string> from_file;
  // One text per problem, each naming the file's path and the problem (a
  // parse error with "line N", a bad or unknown key with its name). Each
  // becomes one log line.
  std::vector<std::string> problems;
};

// The name of the environment variable that names the settings file.
inline constexpr const char* kSettingsFileVariable = "BEKOBJ_CONFIG";

// Looks for the settings file, first found wins: the file $BEKOBJ_CONFIG
// names (a missing one is a problem, and nothing else is looked for then);
// `module_dir`/bekobj.toml; $XDG_CONFIG_HOME/bekobj/bekobj.toml (when
// XDG_CONFIG_HOME is an absolute path, else ~/.config/bekobj/bekobj.toml);
// /etc/bekobj/bekobj.toml. Reads the environment: call it while no other
// thread changes it. Never throws but std::bad_alloc.
LoadedSettings LoadEngineSettings(const std::string& module_dir);

// Reads `named` as the settings file (found by `found_by`). A relative
// path is taken from the working directory; the path told is normalised.
LoadedSettings ReadSettingsFile(const std::string& named,
                                const std::string& found_by);

// Checks `text` as the contents of the settings file at `path`.
LoadedSettings ParseSettingsText(std::string_view text, const std::string& path,
                                 const std::string& found_by);

// The start-up log line: every setting in effect and where the values came
// from, on one line. A proxy's password is masked.
std::string DescribeSettingsLine(const LoadedSettings& loaded);

// The report of `bek config`: the file, one line per key ("table.key =
// value (file|default)"), then one "problem: ..." line per problem.
std::string DescribeSettingsReport(const LoadedSettings& loaded);

// Largest settings file read; a larger one is a problem (defaults used).
inline constexpr size_t kMaxSettingsFileBytes = 1 << 20;

}  // namespace bek

#endif  // BEKOBJ_ENGINE_SETTINGS_FILE_H_
