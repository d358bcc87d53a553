// Finding and loading the mail-service library by name, as the platform's mail interfaces are loaded.
#include "platform/MailLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane::platform {

namespace {

// Returns the part before the last slash: "/opt/app/bin/tool" gives "/opt/app/bin", and a path
// without a slash gives "".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders;
  char executable[4096];
  // readlink does not terminate the name, so only length bytes are used.
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length > 0) folders.push_back(FolderOf(std::string(executable, static_cast<std::size_t>(length))));
  if (const char* list = std::getenv("LD_LIBRARY_PATH"); list != nullptr) {
    std::string all = list;
    std::size_t start = 0;
    // The <= keeps a trailing empty entry: "a:" yields "a" then ".", and "a::b" yields "a", "."
    // and "b".
    while (start <= all.size()) {
      std::size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      // An empty entry means the current folder, as the loader reads it.
      folders.push_back(end == start ? "." : all.substr(start, end - start));
      start = end + 1;
    }
  }
  Dl_info info{};
  // dladdr on a function of this file names the shared object that holds it.
  if (::dladdr(reinterpret_cast<void*>(&FindMailLibrary), &info) != 0 && info.dli_fname != nullptr)
    folders.push_back(FolderOf(info.dli_fname));
  return folders;
}

}  // namespace

std::string FindMailLibrary(const char* name) {
  if (name == nullptr || *name == '\0') return "";
  // A name with a slash is not searched, only checked for read access.
  if (std::strchr(name, '/') != nullptr) return Readable(name) ? std::string(name) : std::string();
  // The first folder holding a readable file wins, in the order SearchFolders returns them.
  for (const std::string& folder : SearchFolders()) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (Readable(candidate)) return candidate;
  }
  return "";
}

LoadedLibrary::LoadedLibrary(const std::string& path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror is read right after the failed open, before another loader call can replace its
    // message.
    const char* reason = ::dlerror();
    error_ = reason != nullptr ? reason : "dlopen failed";
  }
}

LoadedLibrary::~LoadedLibrary() { Close(); }

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    // Closes the library held before; the source is left holding nothing.
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void* LoadedLibrary::Symbol(const char* name) const {
  return handle_ != nullptr && name != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void LoadedLibrary::Close() {
  // Clearing the handle makes a second Close, and the destructor after it, do nothing.
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace corvane::platform
