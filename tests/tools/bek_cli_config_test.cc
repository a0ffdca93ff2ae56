// bek config: the engine's settings report, for the file the engine would
// read (also one named with --config) and for one named with --check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bek_cli_process.h"

namespace bek::cli {
namespace {

using testing::ProcessResult;
using testing::RunBek;

// Provides settings files on disk that last as long as one test.
class BekCliConfigTest : public ::testing::Test {
 protected:
  // The pid in the path keeps test processes that run side by side from overwriting each other's
  // files. Within one process, using a name again replaces the earlier text.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "bek-config-" +
                             std::to_string(::getpid()) + "-" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before bek is run on it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    written_.push_back(path);
    return path;
  }
  // GoogleTest calls this after a failed assertion too, so the files go away in that case as well.
  void TearDown() override {
    for (const std::string& path : written_) std::remove(path.c_str());
  }

 private:
  std::vector<std::string> written_;
};

// The exit status is 0 for a report without problems, 8 for one that holds a problem, and 64 for
// wrong usage.
TEST_F(BekCliConfigTest, ReportsEachSettingItsSourceAndEachProblem) {
  const std::string good = WriteFile(
      "good.toml", "[engine]\nworkers = 8\n[host]\nmax_listed = 10\n");
  // Three keys with three fates: workers = 0 is reported and the default 2 stands in, tables = 9
  // is kept, and the unknown spare is reported. One bad key does not discard the good ones.
  const std::string bad = WriteFile(
      "bad.toml", "[engine]\nworkers = 0\n[cache]\ntables = 9\nspare = 1\n");
  const std::string broken = WriteFile("broken.toml", "[engine\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out_has;
  } cases[] = {
      {"--check, good",
       {"config", "--check", good},
       0,
       {"file: " + good, "engine.workers = 8  (file)",
        "cache.tables = 1000  (default)"}},
      {"--config, good",
       {"--config", good, "config"},
       0,
       {"file: " + good + " (BEKOBJ_CONFIG)", "engine.workers = 8  (file)"}},
      {"--check, bad keys",
       {"config", "--check", bad},
       8,
       {"engine.workers = 2  (default)", "cache.tables = 9  (file)",
        "problem: Settings file " + bad + ": \"engine.workers\"",
        "problem: Settings file " + bad + ": unknown key \"cache.spare\""}},
      {"--check, does not parse",
       {"config", "--check", broken},
       8,
       {"problem: Settings file " + broken + ": line 1"}},
      {"--config, a missing file",
       {"--config", good + ".gone", "config"},
       8,
       {"cannot be read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult run = RunBek(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    for (const std::string& part : c.out_has) {
      EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
    }
  }
  const ProcessResult usage = RunBek({"config", "extra"});
  EXPECT_EQ(usage.exit_code, 64);
  // --check does not go with xml, so this is a usage error although the file it names is good.
  const ProcessResult misplaced = RunBek({"xml", "x", "--check", good});
  EXPECT_EQ(misplaced.exit_code, 64);
}

}  // namespace
}  // namespace bek::cli
