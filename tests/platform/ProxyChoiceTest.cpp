// Tests of proxy bypass lists and the proxies the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/ProxyChoice.h"

namespace {

using corvane::platform::BypassesProxy;
using corvane::platform::EnvironmentProxy;

TEST(ProxyChoiceTest, BypassListsMatchNamesDomainsAndLocalNames) {
  // An entry matches the host itself or any subdomain, with or without a leading '.' or '*.', but
  // never a mere suffix, and case is ignored. '<local>' matches only names without a dot, so it
  // skips IP addresses. IPv6 brackets are ignored on either side, '*' matches everything, and
  // entries split on ';' or ',' with spaces trimmed.
  struct Case {
    const char* host;
    const char* bypass;
    bool bypassed;
  } cases[] = {
      {"www.example.com", "example.com", true},
      {"example.com", ".example.com", true},
      {"a.b.example.com", "*.example.com", true},
      {"badexample.com", "example.com", false},
      {"WWW.Example.COM", "example.com", true},
      {"intranet", "<local>", true},
      {"intranet.example", "<local>", false},
      {"10.0.0.1", "<local>", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"[::1]", "::1", true},
      {"::1", "[::1]", true},
      {"anything", "*", true},
      {"host", "a; b ,host", true},
      {"host", "", false},
      {"host", ";;,", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.bypassed, BypassesProxy(c.host, c.bypass)) << c.host << " / " << c.bypass;
}

TEST(ProxyChoiceTest, TheEnvironmentNamesAProxyPerSchemeUnlessBypassed) {
  // Every variable is cleared first, so the results do not depend on the environment of the run.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  EXPECT_EQ("", EnvironmentProxy(false, "h"));
  ::setenv("HTTP_PROXY", "http://upper:1", 1);  // never read: a CGI caller sets it
  // The upper-case HTTP_PROXY alone gives no proxy for plain http.
  EXPECT_EQ("", EnvironmentProxy(false, "h"));
  ::setenv("http_proxy", "http://plain:1", 1);
  ::setenv("HTTPS_PROXY", "http://secure:2", 1);
  EXPECT_EQ("http://plain:1", EnvironmentProxy(false, "h"));
  // Secure requests read the https variable, here in upper case.
  EXPECT_EQ("http://secure:2", EnvironmentProxy(true, "h"));
  ::unsetenv("http_proxy");
  ::setenv("all_proxy", "http://all:3", 1);
  // all_proxy is used when no plain-http variable is set.
  EXPECT_EQ("http://all:3", EnvironmentProxy(false, "h"));
  ::setenv("NO_PROXY", "h,other", 1);
  // The host h is listed in NO_PROXY, so no proxy is named even though all_proxy is set.
  EXPECT_EQ("", EnvironmentProxy(false, "h"));
  // 'h' in NO_PROXY matches h and its subdomains only, so x.h2 still gets the proxy.
  EXPECT_EQ("http://secure:2", EnvironmentProxy(true, "x.h2"));
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "NO_PROXY"}) ::unsetenv(name);
}

}  // namespace
