// The demo step over CInternetHttp: one object, one server, two requests.
#include "InternetDemoStep.h"

#include "wirelane/http/CInternetHttp.h"

namespace corvanetool {

std::string RunInternetClientStep(int port, const std::string& user, const std::string& password,
                                  const std::string& privatePath, const std::string& expected,
                                  const std::string& soapPath, std::string& failure) {
  CInternetHttp client(user.c_str(), password.c_str());
  // No proxy named: the environment's apply, and the demo keeps loopback
  // out of them.
  if (!client.OpenConnection("127.0.0.1", nullptr, port)) {
    failure = "the connection could not be opened";
    return "no connection";
  }
  const char* file = client.SendRequest("GET", privatePath.c_str(), nullptr, 0, 0);
  const int get_status = client.GetStatusCode();
  if (file == nullptr || expected != file) {
    failure = "GET " + privatePath + " gave status " + std::to_string(get_status) +
              (client.GetLastError()[0] != '\0' ? std::string(": ") + client.GetLastError() : "");
    return "GET failed";
  }
  std::string form = "item=7&note=two+words";
  const char* echo = client.SendRequest("POST", soapPath.c_str(), form.data(),
                                        static_cast<unsigned long>(form.size()), 0);
  const std::string reply = echo != nullptr ? echo : "";
  // The server echoes the body it received (XML-escaped) and the form type
  // the client added to this request.
  if (reply.find("item=7&amp;note=two+words") == std::string::npos ||
      reply.find("application/x-www-form-urlencoded") == std::string::npos) {
    failure = "POST " + soapPath + " gave status " + std::to_string(client.GetStatusCode()) +
              " without the form echoed";
    return "POST failed";
  }
  return "GET " + privatePath + " " + std::to_string(get_status) +
         " after the challenge, form POST echoed";
}

}  // namespace corvanetool
