// Lifetimes read from rule texts, key extensions and the installation home folder.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/NoCase.h"
#include "stowkeep/CacheRulesInternal.h"

namespace stowkeep {

double ReadSeconds(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  // Only an opening double quote is stepped over; in "\"30\"" the closing quote simply ends the
  // number, so the text reads as 30.
  if (*text == '"') ++text;
  // std::from_chars does not accept a leading plus sign, so it is skipped here; "+60" reads as 60.
  if (*text == '+') ++text;
  // from_chars ignores the locale, so "1.5" never reads as 1 under a comma locale.
  double value = 0;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  (void)end;
  // from_chars accepts "nan" and "inf", so isfinite turns them into 0; text without a number or
  // out of range sets error and also gives 0.
  if (error != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

std::string HomeFromExecutable(const char* exePath, const char* corvaneEnv) {
  if (exePath != nullptr && *exePath != '\0') {
    std::string folder(exePath);
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos) {
      // For "/opt/app/bin/tool" this leaves "/opt/app/bin", whose last part is "bin", so
      // "/opt/app" is returned; "/bin/tool" gives "/" and "bin/tool" gives ".".
      folder.erase(slash);
      const size_t last = folder.find_last_of('/');
      const std::string name = last == std::string::npos ? folder : folder.substr(last + 1);
      if (corvane::EqualsNoCase(name, "bin") || corvane::EqualsNoCase(name, "bin.debug")) {
        if (last == std::string::npos) return ".";
        return last == 0 ? "/" : folder.substr(0, last);
      }
    }
  }
  if (corvaneEnv != nullptr) return corvaneEnv;
  return "..";
}

const std::string& GetHomeDir() {
  // A function-local static is made exactly once even when threads race.
  static const std::string home = [] {
    std::string exe(4096, '\0');
    // readlink writes no NUL and returns -1 on failure; resizing to the length, or to 0 then,
    // yields an empty path, which falls back to CORVANE or "..".
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    exe.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return HomeFromExecutable(exe.c_str(), std::getenv("CORVANE"));
  }();
  return home;
}

std::string KeyExtension(const char* key) {
  if (key == nullptr) return {};
  const char* dot = std::strrchr(key, '.');
  if (dot == nullptr) return {};
  // "a/b.json" gives "json", while "dir.v2/page" gives empty because a slash follows the last dot.
  if (std::strpbrk(dot, "/\\") != nullptr) return {};
  return dot + 1;
}

}  // namespace stowkeep
