// Finding and loading the mail-service library by name, as the platform's mail interfaces are loaded.
#pragma once

#include <string>

namespace corvane::platform {

// The file name that stands in for the Simple MAPI library and, unless the
// profile names another, for the CMC library.
inline constexpr const char* kMailServiceLibrary = "libmailservice.so";

// The path of the library file name: a name holding "/" is used as given;
// otherwise the executable's folder, then each folder of LD_LIBRARY_PATH (read
// at each call), then the folder of the Corvane library that holds this code.
// "" when no readable file is found (or name is null or empty). Thread-safe.
std::string FindMailLibrary(const char* name);

// A library opened with dlopen (RTLD_NOW | RTLD_LOCAL), closed by the
// destructor. Moves, never copies. One thread uses an object at a time.
class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  // Opens path; IsOpen() tells whether that worked, Error() why not.
  explicit LoadedLibrary(const std::string& path);
  ~LoadedLibrary();
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }
  // The address of the exported name, or null.
  void* Symbol(const char* name) const;
  // The loader's message of the failed open, or "".
  const std::string& Error() const { return error_; }
  // Closes the library now (no-op when closed).
  void Close();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace corvane::platform
