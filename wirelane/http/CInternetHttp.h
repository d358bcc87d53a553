// CInternetHttp: a small HTTP client for one server that returns whole response bodies as text.
#pragma once

#include <memory>
#include <string>

#include "wirelane/WirelaneExport.h"

namespace corvane::platform {
class HttpRequest;
}

// One object talks to one server (OpenConnection) with optional server
// credentials (Basic or Digest, given only when the server asks), extra
// header lines sent with every request, and SendRequest, which sends one
// request and returns the whole response body. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy) unless OpenConnection
// names one; redirects (up to 10, over http and https only, never from https
// to http) and cookies are handled inside. At debug level exactly 5 every
// step of a request is traced as "<server> <STEP>" in lines of at most 79
// characters.
//
// Every call blocks on the caller's thread; one thread uses an object at a
// time. Texts given are copied; texts returned belong to the object. Objects
// are not copyable: they own their connection and header lines.
class WIRELANE_API CInternetHttp {
 public:
  // Request flags as hosts pass them (others are accepted and ignored).
  static constexpr unsigned long kFlagSecure = 0x00800000;          // https, certificate verified
  static constexpr unsigned long kFlagNoAutoRedirect = 0x00200000;  // a 3xx is the response
  static constexpr unsigned long kFlagNoCookies = 0x00080000;       // no cookies kept or sent

  // user and password (copied; null or empty for none) answer the server's
  // challenges.
  explicit CInternetHttp(const char* user = nullptr, const char* password = nullptr);
  // Closes the connection and the session.
  virtual ~CInternetHttp();
  CInternetHttp(const CInternetHttp&) = delete;
  CInternetHttp& operator=(const CInternetHttp&) = delete;

  // Names the server (server null keeps the last one) and its port (0: 80, or
  // 443 for secure requests). proxy: "host:port" of an HTTP proxy for every
  // request, or null or empty for the environment's. The first call opens
  // the session. No bytes are sent yet. False (logged "CInternetHttp::
  // OpenConnection - Failed in connecting to <server>.") for an empty server,
  // a server name longer than 255 characters, a bad port or proxy.
  bool OpenConnection(const char* server, const char* proxy, int port);
  // Appends "name: value" to the lines sent with every later request. A name
  // or value holding CR, LF or NUL, or a name with ':' or blanks, is refused
  // (logged) and nothing is added.
  void AddHeader(const char* name, const char* value);
  // Sends one request for objectName ("/path"). With data and a verb other
  // than GET, data (dataLength bytes) is the body, sent with "Content-Type:
  // application/x-www-form-urlencoded"; otherwise data, when given, follows
  // objectName after "?" as the query (no body). flags: see above. Returns
  // the response body as text (any status), valid until the next request;
  // the empty text when the request failed (GetLastError says why); null
  // when there is no connection or the request cannot be made
  // ("CInternetHttp::SendRequest - Error opening request.").
  const char* SendRequest(const char* verb, const char* objectName, void* data,
                          unsigned long dataLength, unsigned long flags);
  // The server name of the last OpenConnection ("" before).
  char* GetServerName();
  // Why the last SendRequest failed, "" when it worked. Valid until the next
  // request.
  const char* GetLastError() const;
  // The status code of the last response, 0 when none came.
  int GetStatusCode() const;

 private:
  std::unique_ptr<corvane::platform::HttpRequest> m_hInternet;
  bool m_hConnect = false;
  int m_nPort = 0;
  char m_szServerName[256] = {};
  std::string m_strHeaders;
  std::string m_strUser;
  std::string m_strPassword;
  std::string m_strResponse;
  std::string m_strLastError;
  int m_nStatus = 0;
};
