// The D-Bus service file with which the session bus starts the host on
// demand: the counterpart of the automation server's class registration.
#ifndef BEK_TOOLS_BEKOBJ_HOST_SERVICE_FILE_H_
#define BEK_TOOLS_BEKOBJ_HOST_SERVICE_FILE_H_

#include <string>
#include <vector>

namespace bek::host {

// $XDG_DATA_HOME/dbus-1/services when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/dbus-1/services. Empty when neither is known.
std::string UserServicesDirectory();

// The text of the service file: Exec runs `program` with `args` and, last on
// the line (where the engine's switch scan looks for it), "-Embedding".
// Arguments are quoted for the bus's Exec parser. Empty when an argument
// cannot be written on one line.
std::string ServiceFileText(const std::string& program,
                            const std::vector<std::string>& args);

// Writes the file BEKObj.Application.service into `directory` (made when
// missing) through a temporary file and a rename. False with *error set.
bool WriteServiceFile(const std::string& directory, const std::string& text,
                      std::string* error);

// Removes it; a file that is not there is no error.
bool RemoveServiceFile(const std::string& directory, std::string* error);

// The file's full path in `directory`.
std::string ServiceFilePath(const std::string& directory);

// The absolute path of the running program (/proc/self/exe).
std::string OwnProgramPath();

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_SERVICE_FILE_H_
