// Helpers of the COM carrier tests: environment scopes, a class taken out of the table, nginx
// set-ups.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/ComClasses.h"

namespace comtest {

// Sets an environment variable for the enclosing scope (null: unset).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Takes a registered class out of the table for the enclosing scope, so
// transports made meanwhile find it missing; puts it back afterwards.
class MissingClass {
 public:
  MissingClass(const char* progId, const char* clsid)
      : progId_(progId), clsid_(clsid), factory_(corvane::platform::UnregisterComClass(clsid)) {
    EXPECT_NE(nullptr, factory_) << clsid << " was not registered";
  }
  ~MissingClass() {
    if (factory_ != nullptr) corvane::platform::RegisterComClass(progId_, clsid_, factory_);
  }

 private:
  std::string progId_;
  std::string clsid_;
  corvane::platform::ComFactory factory_;
};

// nginx locations the request carriers are tried against: an echo of the
// request's fields, redirects, cookies, Basic authentication, a SOAP fault
// with status 500, files under /bin/ (also for POST) and a redirect from
// https down to http.
// {DIR}/htpasswd holds "alice:secret".
inline std::string CarrierLocations() {
  return "    location = /echo { return 200 'method=$request_method action=$http_soapaction "
         "type=$content_type cookie=$http_cookie'; }\n"
         "    location = /hop3 { return 302 /hop2; }\n"
         "    location = /hop2 { return 302 /hop1; }\n"
         "    location = /hop1 { return 302 /echo; }\n"
         "    location = /setcookie { add_header Set-Cookie 'session=abc123; Path=/'; "
         "return 302 /echo; }\n"
         "    location /basic/ { auth_basic \"carriers\"; auth_basic_user_file {DIR}/htpasswd; }\n"
         // nginx answers a return before the request body is read; going through
         // proxy_pass makes it read the body first, as a SOAP server does.
         "    location = /fault { proxy_pass http://127.0.0.1:{PLAIN}/fault-answer; }\n"
         "    location = /fault-answer { default_type text/xml; return 500 "
         "'<soap:Envelope><soap:Body><soap:Fault><faultstring>no such action</faultstring>"
         "</soap:Fault></soap:Body></soap:Envelope>'; }\n"
         "    location = /down { return 302 http://127.0.0.1:{PLAIN}/echo; }\n"
         "    location /bin/ { error_page 405 =200 $uri; }\n";
}

}  // namespace comtest
