// The options of the bek-server program.
#ifndef BEK_SERVER_COMMAND_LINE_H_
#define BEK_SERVER_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace bek::server {

struct CommandLine {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: pick a free port
  int latency_ms = 0;
  int async_delay_ms = 6000;
  int expiry_minutes = 10;
  std::string data_file;  // empty: the built-in sample data
  bool quiet = false;
  bool help = false;
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '=' ("--port 8080", "--port=8080"). Returns
// false with *error set for an unknown option, a missing value or a number
// that is malformed or out of range.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::string* error);

std::string UsageText();

}  // namespace bek::server

#endif  // BEK_SERVER_COMMAND_LINE_H_
