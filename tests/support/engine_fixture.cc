#include "support/engine_fixture.h"

#include <unistd.h>

#include <fstream>
#include <memory>

#include "base/zq_log.h"
#include "support/process_dir.h"
#include "support/settings_file.h"

namespace bek::testing {

void EngineTest::SetUp() {
  {
    const std::string toml = SettingsToml();
    std::unique_ptr<ScopedSettingsFile> settings;
    if (!toml.empty()) settings = std::make_unique<ScopedSettingsFile>(toml);
    ASSERT_EQ(BEKInitData(), 1);
  }
  // Test programs run in parallel and would share the log beside the
  // library; each process logs into a directory of its own instead.
  ASSERT_TRUE(TheLog().storage(ProcessOwnDir("bek-log-"), "ZQ", "BEKObj",
                               true, false));
  ASSERT_EQ(app_.AddNotifyInProc(&sink_, &sink_cookie_), S_OK);
  if (ConnectOnSetUp()) {
    ASSERT_EQ(BEKConnect(server_.HostPort().c_str(), kVirtualDir), 1);
  }
}

void EngineTest::TearDown() { BEKFiniData(); }

SyncResult EngineTest::Get(const std::string& request, bool body_copy) {
  SyncResult r;
  unsigned char* data = nullptr;
  int32_t length = -1;
  r.facade = app_.GetData(request, &r.result, &data, length);
  if (data != nullptr) {
    r.has_data = true;
    r.length = length;
    if (length > 0) r.data.assign(reinterpret_cast<char*>(data), length);
    r.terminated = body_copy && length >= 0 && data[length] == 0;
    BEKFreeData(data);
  } else {
    r.length = length;
  }
  return r;
}

int32_t EngineTest::Exec(const std::string& request, uint32_t cookie) {
  return app_.ExecReq(request, cookie);
}

std::vector<std::string> EngineTest::LogLines(const std::string& text) {
  std::vector<std::string> lines;
  // Lines written so far, also those still waiting for the log's writer.
  TheLog().Flush();
  const std::string file = TheLog().CurrentFile();
  if (file.empty()) return lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (text.empty() || line.find(text) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace bek::testing
