// ProxyChoice: which proxy, if any, carries a request to a given host.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// Whether host is on a bypass list: names separated by ';', ',' or blanks.
// "*" matches every host; "<local>" every name without a dot; "example.com",
// ".example.com" and "*.example.com" match that domain and every name under
// it; an address matches itself. Letter case does not matter, and a host
// given in brackets (an IPv6 literal) is compared without them.
bool BypassesProxy(std::string_view host, std::string_view bypass);

// The proxy the environment names for a request to host, as curl reads it:
// https_proxy (or HTTPS_PROXY) for secure requests, http_proxy for plain ones
// (never HTTP_PROXY, which a CGI program's caller controls), then all_proxy
// (or ALL_PROXY); empty when none is set or no_proxy (or NO_PROXY) bypasses
// host.
std::string EnvironmentProxy(bool secure, std::string_view host);

}  // namespace corvane::platform
