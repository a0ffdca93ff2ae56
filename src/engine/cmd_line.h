// The host's command-line switches.
#ifndef BEKOBJ_ENGINE_CMD_LINE_H_
#define BEKOBJ_ENGINE_CMD_LINE_H_

namespace bek {

// True when the host was started by the automation system: some switch
// character ('-' or '/') is followed by exactly "Embedding" or "Automation"
// (any letter case) and nothing else up to the end of the line, not even a
// blank. False for a null or empty line.
//
// The scan takes the text after the first switch character as the token; on
// a mismatch it looks for the next switch character from the token's first
// character on, and stops at an empty token.
bool IsAutomationCmdLine(const char* cmd_line);

}  // namespace bek

#endif  // BEKOBJ_ENGINE_CMD_LINE_H_
