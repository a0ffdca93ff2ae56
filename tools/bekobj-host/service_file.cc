/*
 * Composes, installs and removes the D-Bus service file that tells the bus which program to
 * launch. Registration picks the per-user directory, builds the text from the program path and
 * quoted arguments, then puts it in place through a temporary file; removal needs only the
 * directory. Both derive the file name from the same bus name, so they act on the same path. No
 * state is kept between calls, and failures come back as an empty string or as false with a
 * message.
 */
#include "service_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_names.h"

namespace bek::host {
namespace {

// The bus reads Exec with shell-like quoting; single quotes keep everything
// but a single quote, which is written as '\''.
std::string Quote(const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish from the line. For example, a-b stays
  // bare, while it's becomes 'it'\''s'.
  const bool plain =
      !arg.empty() && arg.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW"
                          "XYZ0123456789-_./:=,+@") == std::string::npos;
  if (plain) return arg;
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  // The search starts past the leading slash, so /home/u yields /home and then /home/u. In the
  // last round slash is npos, and substr returns the whole path.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UserServicesDirectory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    return std::string(data_home) + "/dbus-1/services";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/share/dbus-1/services";
  }
  return {};
}

std::string ServiceFilePath(const std::string& directory) {
  return directory + "/" + kBusName + ".service";
}

std::string ServiceFileText(const std::string& program,
                            const std::vector<std::string>& args) {
  std::string exec = Quote(program);
  for (const std::string& arg : args) {
    // A line break would end the Exec entry early, even inside quotes, so the whole text is given
    // up.
    if (arg.find_first_of("\n\r") != std::string::npos) return {};
    exec += " " + Quote(arg);
  }
  exec += " -Embedding";
  return std::string("[D-BUS Service]\nName=") + kBusName + "\nExec=" + exec +
         "\n";
}

bool WriteServiceFile(const std::string& directory, const std::string& text,
                      std::string* error) {
  if (!MakeDirectories(directory, error)) return false;
  const std::string path = ServiceFilePath(directory);
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces an older file in one step.
  const std::string temporary = path + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool RemoveServiceFile(const std::string& directory, std::string* error) {
  const std::string path = ServiceFilePath(directory);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string OwnProgramPath() {
  std::string path(4096, '\0');
  // readlink adds no terminator; its return value is the length.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace bek::host
