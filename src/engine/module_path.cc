#include "engine/module_path.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace bek {
namespace {

// Any object of the library will do: dladdr names the file whose mapping
// holds the address, whether or not the symbol itself is visible.
const char kModuleAnchor = 0;

}  // namespace

std::string ModuleDirectory() {
  namespace fs = std::filesystem;
  try {
    std::error_code error;
    fs::path file;
    Dl_info info{};
    if (dladdr(&kModuleAnchor, &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
      file = info.dli_fname;
    }
    // For the main program the loader may report an empty or bare name.
    if (file.empty() || !file.has_parent_path()) {
      file = fs::read_symlink("/proc/self/exe", error);
      if (error) return std::string();
    }
    if (file.is_relative()) {
      file = fs::absolute(file, error);
      if (error) return std::string();
    }
    return file.parent_path().string();
  } catch (...) {
    return std::string();
  }
}

std::string LogDirectory() {
  const std::string dir = ModuleDirectory();
  if (dir.empty()) return std::string();
  try {
    return (std::filesystem::path(dir) / "Log").string();
  } catch (...) {
    return std::string();
  }
}

}  // namespace bek
