// The demo step over CInternetHttp: a challenged GET and a form POST to the embedded server.
#pragma once

#include <string>

namespace corvanetool {

// Talks to the embedded server on 127.0.0.1:port through one CInternetHttp
// object holding user and password: fetches privatePath (the server asks
// for credentials first, the object answers the challenge) and expects
// expected back, then posts a small form to soapPath and expects its fields
// echoed. Returns the details line; sets failure when a check fails.
std::string RunInternetClientStep(int port, const std::string& user, const std::string& password,
                                  const std::string& privatePath, const std::string& expected,
                                  const std::string& soapPath, std::string& failure);

}  // namespace corvanetool
