// The settings file: where it is found, how each key is checked, and what
// the engine logs about it at start-up.
#include "engine/settings_file.h"

#include <bekobj/bekobj.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/zq_log.h"
#include "support/scoped_env.h"
#include "support/settings_file.h"

namespace bek {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedSettingsFile;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("bek_settings_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  static LoadedSettings Parse(const std::string& text) {
    return ParseSettingsText(text, "/x/bekobj.toml", "test");
  }

  fs::path root_;
};

TEST_F(SettingsFileTest, EveryKeyIsRead) {
  Write(root_ / "ca.pem", "not checked here");
  Write(root_ / "certs" / "x", "");
  const LoadedSettings loaded = ParseSettingsText(
      "[engine]\nworkers = 8\npurge_interval_ms = 100\n"
      "[http]\nrequest_timeout_ms = 2000\nconnect_timeout_ms = 300\n"
      "request_deadline_ms = 9000\ntls = \"always\"\nca_file = \"ca.pem\"\n"
      "ca_path = \"" +
          (root_ / "certs").string() +
          "\"\n"
          "pinned_public_key = \"sha256//AAAA;sha256//BBBB=\"\n"
          "proxy = \"none\"\nno_proxy = \"example.com\"\n"
          "[backend]\nfail_fast = false\nbackoff_initial_ms = 50\n"
          "backoff_max_ms = 500\n"
          "[async]\npoll_interval_ms = 25\n[cache]\ntables = 3\n"
          "[log]\ndir = \"logs\"\nmax_file_mib = 2\nfiles_per_day = 3\n"
          "days = 4\n"
          "[host]\nmax_listed = 10\n",
      (root_ / "bekobj.toml").string(), "test");
  EXPECT_TRUE(loaded.problems.empty())
      << (loaded.problems.empty() ? "" : loaded.problems.front());
  const EngineSettings& s = loaded.settings;
  EXPECT_EQ(s.workers, 8);
  EXPECT_EQ(s.purge_interval_ms, 100u);
  EXPECT_EQ(s.request_timeout_ms, 2000);
  EXPECT_EQ(s.connect_timeout_ms, 300);
  EXPECT_EQ(s.request_deadline_ms, 9000);
  EXPECT_EQ(s.tls, EngineSettings::Tls::kAlways);
  // Relative paths are taken from the file's directory.
  EXPECT_EQ(s.ca_file, (root_ / "ca.pem").string());
  EXPECT_EQ(s.ca_path, (root_ / "certs").string());
  EXPECT_EQ(s.pinned_public_key, "sha256//AAAA;sha256//BBBB=");
  EXPECT_FALSE(s.tls_trust_broken);
  EXPECT_EQ(s.proxy, "none");
  EXPECT_EQ(s.no_proxy, "example.com");
  EXPECT_FALSE(s.fail_fast);
  EXPECT_EQ(s.backoff_initial_ms, 50u);
  EXPECT_EQ(s.backoff_max_ms, 500u);
  EXPECT_EQ(s.poll_interval_ms, 25u);
  EXPECT_EQ(s.tables, 3);
  EXPECT_EQ(s.log_dir, (root_ / "logs").string());
  EXPECT_EQ(s.log_max_file_mib, 2u);
  EXPECT_EQ(s.log_files_per_day, 3);
  EXPECT_EQ(s.log_days, 4);
  EXPECT_EQ(loaded.from_file.size(), 20u);
  const std::string report = DescribeSettingsReport(loaded);
  EXPECT_NE(report.find("engine.workers = 8  (file)"), std::string::npos);
}

// docs/bekobj.toml names every key with its default: as shipped (all
// commented out) and with every key set, it checks clean and changes
// nothing.
TEST_F(SettingsFileTest, TheExampleFileNamesEveryKeyWithItsDefault) {
  std::ifstream in(BEK_EXAMPLE_SETTINGS);
  ASSERT_TRUE(in);
  std::string shipped, uncommented;
  for (std::string line; std::getline(in, line);) {
    shipped += line + "\n";
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z' &&
        line.find(" = ") != std::string::npos) {
      line.erase(0, 1);
    }
    uncommented += line + "\n";
  }
  for (const std::string* text : {&shipped, &uncommented}) {
    const LoadedSettings loaded = Parse(*text);
    EXPECT_TRUE(loaded.problems.empty())
        << (loaded.problems.empty() ? "" : loaded.problems.front());
    LoadedSettings plain;
    plain.path = loaded.path;
    plain.found_by = loaded.found_by;
    EXPECT_EQ(DescribeSettingsLine(loaded), DescribeSettingsLine(plain));
  }
  EXPECT_EQ(Parse(uncommented).from_file.size(), 20u);
}

TEST_F(SettingsFileTest, AnEmptyFileIsTodaysBehaviour) {
  const LoadedSettings loaded = Parse("# nothing set\n");
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_TRUE(loaded.from_file.empty());
  const EngineSettings defaults;
  const std::string line = DescribeSettingsLine(loaded);
  LoadedSettings plain;
  plain.path = loaded.path;
  plain.found_by = loaded.found_by;
  EXPECT_EQ(line, DescribeSettingsLine(plain));
  EXPECT_NE(line.find("engine.workers=2 engine.purge_interval_ms=30000 "
                      "http.request_timeout_ms=120000 "
                      "http.connect_timeout_ms=10000"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("async.poll_interval_ms=5000 cache.tables=1000"),
            std::string::npos);
}

// Each bad setting gives one problem naming the file and the key (or the
// line), keeps that key's default and lets the rest of the file apply.
TEST_F(SettingsFileTest, BadSettingsAreNamedAndKeepTheirDefault) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> problem_has;
  } cases[] = {
      {"parse error",
       "[cache]\ntables = 5\n[engine\nworkers = 3\n",
       {"line 3"}},
      {"wrong type",
       "[engine]\nworkers = \"four\"\n",
       {"\"engine.workers\"", "integer"}},
      {"float for an integer",
       "[engine]\npurge_interval_ms = 1.5\n",
       {"\"engine.purge_interval_ms\""}},
      {"too small",
       "[engine]\nworkers = 0\n",
       {"\"engine.workers\"", "out of range 1..64", "default 2 kept"}},
      {"too large", "[engine]\nworkers = 65\n", {"\"engine.workers\""}},
      {"negative",
       "[http]\nconnect_timeout_ms = -1\n",
       {"\"http.connect_timeout_ms\""}},
      {"unknown key", "[engine]\nwrkers = 4\n", {"\"engine.wrkers\""}},
      {"unknown table", "[enigne]\nworkers = 4\n", {"\"enigne\""}},
      {"top-level key", "workers = 4\n", {"\"workers\""}},
      {"a table that is a value", "engine = 4\n", {"\"engine\""}},
      {"tls value", "[http]\ntls = \"sometimes\"\n", {"\"http.tls\""}},
      {"tls type", "[http]\ntls = true\n", {"\"http.tls\""}},
      {"bool type", "[backend]\nfail_fast = 1\n", {"\"backend.fail_fast\""}},
      {"pinned key form",
       "[http]\npinned_public_key = \"sha256//\"\n",
       {"\"http.pinned_public_key\""}},
      {"control byte", "[http]\nno_proxy = \"a\\tb\"\n", {"\"http.no_proxy\""}},
      {"empty proxy", "[http]\nproxy = \"\"\n", {"\"http.proxy\""}},
      {"back-off bounds",
       "[backend]\nbackoff_initial_ms = 5000\n"
       "backoff_max_ms = 100\n",
       {"\"backend.backoff_max_ms\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedSettings loaded =
        Parse(c.text + "\n[async]\npoll_interval_ms = 77\n");
    ASSERT_EQ(loaded.problems.size(), 1u);
    const std::string& problem = loaded.problems.front();
    EXPECT_EQ(problem.rfind("Settings file /x/bekobj.toml: ", 0), 0u)
        << problem;
    for (const std::string& part : c.problem_has) {
      EXPECT_NE(problem.find(part), std::string::npos) << problem;
    }
    const EngineSettings defaults;
    EXPECT_EQ(loaded.settings.workers, defaults.workers);
    EXPECT_EQ(loaded.settings.tls, defaults.tls);
    EXPECT_EQ(loaded.settings.connect_timeout_ms, defaults.connect_timeout_ms);
    // The rest of the file applies, unless it does not parse at all.
    EXPECT_EQ(loaded.settings.poll_interval_ms,
              std::string(c.name) == "parse error" ? 5000u : 77u);
  }
}

// A trust setting naming something that cannot be read is a problem and
// makes TLS fail closed rather than fall back to the system store.
TEST_F(SettingsFileTest, UnreadableTrustBreaksTls) {
  const std::string missing = (root_ / "missing.pem").string();
  struct Case {
    std::string text;
    const char* key;
  } cases[] = {
      {"ca_file = \"" + missing + "\"", "\"http.ca_file\""},
      {"ca_path = \"" + missing + "\"", "\"http.ca_path\""},
      {"pinned_public_key = \"" + missing + "\"", "\"http.pinned_public_key\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LoadedSettings loaded = Parse("[http]\n" + c.text + "\n");
    ASSERT_EQ(loaded.problems.size(), 1u);
    EXPECT_NE(loaded.problems.front().find(c.key), std::string::npos);
    EXPECT_NE(loaded.problems.front().find(missing), std::string::npos);
    EXPECT_TRUE(loaded.settings.tls_trust_broken);
  }
}

TEST_F(SettingsFileTest, TwoUnreadableTrustSettingsAreBothApplied) {
  const std::string missing = (root_ / "missing").string();
  const LoadedSettings loaded = Parse("[http]\nca_file = \"" + missing +
                                      "\"\nca_path = \"" + missing + "\"\n");
  ASSERT_EQ(loaded.problems.size(), 2u);
  for (const std::string& problem : loaded.problems) {
    EXPECT_EQ(problem.find("kept"), std::string::npos) << problem;
  }
  EXPECT_EQ(loaded.settings.ca_file, missing);
  EXPECT_EQ(loaded.settings.ca_path, missing);
  EXPECT_TRUE(loaded.settings.tls_trust_broken);
}

TEST_F(SettingsFileTest, AProxyPasswordIsMaskedInTheLogLine) {
  // Passwords with bytes that would end a URL's authority early.
  const char* const passwords[] = {"secret", "sec/ret", "sec?ret", "sec#ret"};
  for (const char* password : passwords) {
    SCOPED_TRACE(password);
    const std::string proxy =
        std::string("http://me:") + password + "@proxy:3128";
    const LoadedSettings loaded =
        Parse("[http]\nproxy = \"" + proxy + "\"\n");
    ASSERT_TRUE(loaded.problems.empty());
    EXPECT_EQ(loaded.settings.proxy, proxy);
    const std::string line = DescribeSettingsLine(loaded);
    EXPECT_EQ(line.find("ret"), std::string::npos) << line;
    EXPECT_NE(line.find("http.proxy=\"http://me:***@proxy:3128\""),
              std::string::npos)
        << line;
    EXPECT_EQ(DescribeSettingsReport(loaded).find("ret"), std::string::npos);
  }
}

TEST_F(SettingsFileTest, FileProblems) {
  {
    SCOPED_TRACE("missing");
    const LoadedSettings loaded =
        ReadSettingsFile((root_ / "none.toml").string(), "test");
    ASSERT_EQ(loaded.problems.size(), 1u);
    EXPECT_NE(loaded.problems.front().find((root_ / "none.toml").string()),
              std::string::npos);
    EXPECT_NE(loaded.problems.front().find("cannot be read"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("too large");
    Write(root_ / "big.toml", std::string(kMaxSettingsFileBytes + 1, '#'));
    const LoadedSettings loaded =
        ReadSettingsFile((root_ / "big.toml").string(), "test");
    ASSERT_EQ(loaded.problems.size(), 1u);
    EXPECT_NE(loaded.problems.front().find("larger than"), std::string::npos);
  }
  {
    SCOPED_TRACE("a directory");
    const LoadedSettings loaded = ReadSettingsFile(root_.string(), "test");
    ASSERT_EQ(loaded.problems.size(), 1u);
  }
}

// First found wins: $BEKOBJ_CONFIG, beside the library, the user's config
// directory ($XDG_CONFIG_HOME or ~/.config), /etc/bekobj.
TEST_F(SettingsFileTest, SearchOrder) {
  const fs::path module = root_ / "lib";
  const fs::path xdg = root_ / "xdg";
  const fs::path home = root_ / "home";
  const fs::path named = root_ / "named.toml";
  fs::create_directories(module);
  fs::create_directories(home);
  struct Case {
    const char* name;
    std::vector<fs::path> files;  // each written with a workers value
    std::optional<std::string> config_env;
    std::optional<std::string> xdg_env;
    fs::path expected;  // "" for no file
    const char* found_by;
  } cases[] = {
      {"BEKOBJ_CONFIG first",
       {named, module / "bekobj.toml", xdg / "bekobj/bekobj.toml"},
       named.string(),
       xdg.string(),
       named,
       "BEKOBJ_CONFIG"},
      {"beside the library",
       {module / "bekobj.toml", xdg / "bekobj/bekobj.toml"},
       std::nullopt,
       xdg.string(),
       module / "bekobj.toml",
       "beside the library"},
      {"XDG_CONFIG_HOME",
       {xdg / "bekobj/bekobj.toml", home / ".config/bekobj/bekobj.toml"},
       std::nullopt,
       xdg.string(),
       xdg / "bekobj/bekobj.toml",
       "XDG_CONFIG_HOME"},
      {"~/.config when XDG_CONFIG_HOME is not absolute",
       {home / ".config/bekobj/bekobj.toml"},
       std::nullopt,
       std::string("relative"),
       home / ".config/bekobj/bekobj.toml",
       "~/.config"},
      {"an empty BEKOBJ_CONFIG is no name",
       {home / ".config/bekobj/bekobj.toml"},
       std::string(),
       std::nullopt,
       home / ".config/bekobj/bekobj.toml",
       "~/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(xdg);
    fs::remove_all(home / ".config");
    fs::remove(named);
    fs::remove(module / "bekobj.toml");
    for (const fs::path& file : c.files) Write(file, "[engine]\nworkers=3\n");
    ScopedEnv config("BEKOBJ_CONFIG", c.config_env);
    ScopedEnv xdg_env("XDG_CONFIG_HOME", c.xdg_env);
    ScopedEnv home_env("HOME", home.string());
    const LoadedSettings loaded = LoadEngineSettings(module.string());
    if (fs::exists("/etc/bekobj/bekobj.toml")) continue;  // not ours to move
    EXPECT_EQ(loaded.path, c.expected.string());
    EXPECT_EQ(loaded.found_by, c.found_by);
    EXPECT_EQ(loaded.settings.workers, 3);
  }
  {
    SCOPED_TRACE("BEKOBJ_CONFIG naming a missing file: no further search");
    Write(module / "bekobj.toml", "[engine]\nworkers=3\n");
    ScopedEnv config("BEKOBJ_CONFIG", (root_ / "gone.toml").string());
    const LoadedSettings loaded = LoadEngineSettings(module.string());
    EXPECT_EQ(loaded.path, (root_ / "gone.toml").string());
    EXPECT_EQ(loaded.settings.workers, 2);
    ASSERT_EQ(loaded.problems.size(), 1u);
  }
}

// What the engine itself writes: each problem as one level-64 line naming the
// file, then the settings in effect and their file.
TEST_F(SettingsFileTest, TheEngineLogsProblemsAndTheSettingsInEffect) {
  struct Case {
    const char* name;
    std::string text;  // written to a file; "" names a missing file
    std::vector<std::string> problem_has;
  } cases[] = {
      {"parse error", "[engine]\nworkers = 3\n[http\n", {"line 3"}},
      {"bad key",
       "[engine]\nworkers = 99\n[cache]\ntables = 7\n",
       {"\"engine.workers\""}},
      {"unknown key", "[cache]\ntabels = 7\n", {"\"cache.tabels\""}},
      {"missing file", "", {"cannot be read"}},
      {"no problem", "[cache]\ntables = 7\n[host]\nmax_listed = 5\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logs = root_ / (std::string("log-") + c.name);
    std::string path;
    {
      ScopedEnv log_dir("BEKOBJ_LOG_DIR", logs.string());
      std::unique_ptr<ScopedSettingsFile> settings;
      if (c.text.empty()) {
        path = (root_ / "missing.toml").string();
        settings = std::make_unique<ScopedSettingsFile>(
            ScopedSettingsFile::NameOnly{}, path);
      } else {
        settings = std::make_unique<ScopedSettingsFile>(c.text);
        path = settings->path();
      }
      ASSERT_EQ(BEKInitData(), 1);
    }
    BEKFiniData();
    std::vector<std::string> problems;
    std::string in_effect;
    std::ifstream in(TheLog().CurrentFile());
    for (std::string line; std::getline(in, line);) {
      if (line.find("[64] Settings file " + path + ": ") != std::string::npos) {
        problems.push_back(line);
      }
      if (line.find("[0] Settings: file=" + path) != std::string::npos) {
        in_effect = line;
      }
    }
    EXPECT_EQ(problems.size(), c.problem_has.empty() ? 0u : 1u);
    for (const std::string& part : c.problem_has) {
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(problems.front().find(part), std::string::npos)
          << problems.front();
    }
    ASSERT_FALSE(in_effect.empty());
    EXPECT_NE(in_effect.find("engine.workers=2"), std::string::npos);
    if (std::string(c.name) == "bad key" ||
        std::string(c.name) == "no problem") {
      EXPECT_NE(in_effect.find("cache.tables=7"), std::string::npos)
          << in_effect;
    }
  }
}

}  // namespace
}  // namespace bek
