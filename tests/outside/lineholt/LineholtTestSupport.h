// Wide names, environment settings and sends shared by the Lineholt tests.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "lineholt/CMsgQueue.h"
#include "platform/ComString.h"

namespace lineholttest {

// The NUL-terminated UTF-16 form of UTF-8 text, as SendMessageA takes it.
class Wide {
 public:
  explicit Wide(const std::string& text) {
    BSTR converted = corvane::platform::BstrFromUtf8(text);
    for (unsigned i = 0; i < SysStringLen(converted); ++i)
      units_.push_back(static_cast<unsigned short>(converted[i]));
    units_.push_back(0);
    SysFreeString(converted);
  }
  unsigned short* get() { return units_.data(); }

 private:
  std::basic_string<unsigned short> units_;
};

// Sets (or with nothing, removes) an environment variable for the scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends body with label to queue; SendMessageA's result.
inline int Send(CMsgQueue& queue, const std::string& name, const std::string& label,
                const std::string& body) {
  Wide wide_name(name), wide_label(label);
  return queue.SendMessageA(wide_name.get(), wide_label.get(),
                            reinterpret_cast<unsigned char*>(const_cast<char*>(body.data())),
                            body.size(), 0);
}

}  // namespace lineholttest
