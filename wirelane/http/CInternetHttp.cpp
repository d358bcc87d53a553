// CInternetHttp over the platform request layer, with its status trace at debug level 5.
#include "wirelane/http/CInternetHttp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/HttpRequest.h"
#include "sealvault/Debug.h"

using corvane::platform::HttpRequest;

namespace {

constexpr const char* kTag = "Internet";
constexpr const char* kAgent = "Corvane Private HTTP Agent 3.0";
constexpr int kMaxRedirects = 10;
constexpr size_t kReadPiece = 4096;
constexpr size_t kMaxTraceLine = 79;

const char* StatusName(int code) {
  switch (code) {
    case 10: return "RESOLVING_NAME";
    case 11: return "NAME_RESOLVED";
    case 20: return "CONNECTING_TO_SERVER";
    case 21: return "CONNECTED_TO_SERVER";
    case 30: return "SENDING_REQUEST";
    case 31: return "REQUEST_SENT";
    case 40: return "RECEIVING_RESPONSE";
    case 41: return "RESPONSE_RECEIVED";
    case 50: return "CLOSING_CONNECTION";
    case 51: return "CONNECTION_CLOSED";
    case 60: return "HANDLE_CREATED";
    case 70: return "HANDLE_CLOSING";
    case 100: return "REQUEST_COMPLETE";
    case 110: return "REDIRECT";
    case 120: return "INTERMEDIATE_RESPONSE";
    case 200: return "STATE_CHANGE";
    default: return nullptr;
  }
}

// One status line: the server name cut so that the line stays within
// kMaxTraceLine characters, then the step.
void TraceStatus(const char* server, int code) {
  if (Debug::m_nDebugMode.load() != 5) return;
  const char* name = StatusName(code);
  char tail[48];
  if (name != nullptr) {
    std::snprintf(tail, sizeof tail, " %s", name);
  } else {
    std::snprintf(tail, sizeof tail, " Unknown Status %d Given", code);
  }
  const size_t room = kMaxTraceLine - std::strlen(tail);
  const std::string_view host(server);
  const std::string shown(host.substr(0, room));
  Debug().print("%s%s\n", shown.c_str(), tail);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

CInternetHttp::CInternetHttp(const char* user, const char* password)
    : m_strUser(user != nullptr ? user : ""), m_strPassword(password != nullptr ? password : "") {}

CInternetHttp::~CInternetHttp() {
  if (m_hInternet) m_hInternet->Close();
}

bool CInternetHttp::OpenConnection(const char* server, const char* proxy, int port) {
  Debug debug("CInternetHttp::OpenConnection");
  const auto fail = [&]() {
    debug.logerror(kTag, __LINE__, "CInternetHttp::OpenConnection - Failed in connecting to %s.\n",
                   m_szServerName);
    m_hConnect = false;
    return false;
  };
  if (server != nullptr) {
    // Longer names are refused rather than cut: a cut name is another host.
    if (std::strlen(server) > sizeof m_szServerName - 1 || HasLineBreak(server)) {
      std::snprintf(m_szServerName, sizeof m_szServerName, "%.200s...", server);
      return fail();
    }
    std::snprintf(m_szServerName, sizeof m_szServerName, "%s", server);
  }
  if (!m_hInternet) {
    auto request = corvane::platform::MakeHttpRequest();
    if (!request->Open(kAgent)) return false;
    request->EnableCookies(true);
    // The context of the trace is this object: the server name as it is at
    // the time of each step.
    request->SetStatusCallback([this](HttpRequest::RequestEvent event, std::string_view) {
      TraceStatus(m_szServerName, static_cast<int>(event));
    });
    m_hInternet = std::move(request);
  }
  const bool named = proxy != nullptr && *proxy != '\0';
  if (!m_hInternet->SetProxy(named ? HttpRequest::ProxyMode::kNamed
                                   : HttpRequest::ProxyMode::kEnvironment,
                             named ? proxy : ""))
    return fail();
  m_hConnect = false;
  if (port < 0 || port > 65535 || m_szServerName[0] == '\0') return fail();
  // Port 0 stands for the scheme's port, known once a request says which.
  if (!m_hInternet->Connect(m_szServerName, port == 0 ? 80 : port)) return fail();
  m_hInternet->SetCredentials(HttpRequest::AuthTarget::kServer, m_strUser, m_strPassword);
  m_nPort = port;
  m_hConnect = true;
  return true;
}

void CInternetHttp::AddHeader(const char* name, const char* value) {
  const std::string_view field = name != nullptr ? name : "";
  const std::string_view text = value != nullptr ? value : "";
  if (field.empty() || field.find_first_of(": \t") != std::string_view::npos ||
      HasLineBreak(field) || HasLineBreak(text)) {
    // A line break would let the value add fields or a request of its own.
    Debug("CInternetHttp::AddHeader")
        .logerror(kTag, __LINE__, "CInternetHttp::AddHeader - Refused header line %s\n",
                  std::string(field.substr(0, 64)).c_str());
    return;
  }
  m_strHeaders.append(field).append(": ").append(text).append("\r\n");
}

const char* CInternetHttp::SendRequest(const char* verb, const char* objectName, void* data,
                                       unsigned long dataLength, unsigned long flags) {
  Debug debug("CInternetHttp::SendRequest");
  m_strLastError.clear();
  m_nStatus = 0;
  const char* method = verb != nullptr && *verb != '\0' ? verb : "GET";
  std::string target = objectName != nullptr && *objectName != '\0' ? objectName : "/";
  std::string headers = m_strHeaders;
  const char* body = nullptr;
  size_t bodyLength = 0;
  if (data != nullptr && strcasecmp(method, "GET") != 0) {
    // Added to this request only: the persistent lines stay as the caller
    // set them.
    headers += "Content-Type: application/x-www-form-urlencoded\r\n";
    body = static_cast<const char*>(data);
    bodyLength = dataLength;
  } else if (data != nullptr) {
    // Without data no "?" is added: "/x?" is another URI than "/x" to a
    // Digest check, which then refuses the request.
    target += '?';
    target.append(static_cast<const char*>(data), dataLength);
  }
  const bool secure = (flags & kFlagSecure) != 0;
  if (!m_hConnect || !m_hInternet ||
      (m_nPort == 0 && !m_hInternet->Connect(m_szServerName, secure ? 443 : 80)) ||
      HasLineBreak(method) || !m_hInternet->OpenRequest(method, target, secure)) {
    m_strLastError = m_hInternet ? m_hInternet->LastError() : "not connected";
    debug.print("CInternetHttp::SendRequest - Error opening request.\n");
    return nullptr;
  }
  m_hInternet->SetVerifyServer(true);
  m_hInternet->SetRedirectLimit((flags & kFlagNoAutoRedirect) != 0 ? 0 : kMaxRedirects);
  m_hInternet->EnableCookies((flags & kFlagNoCookies) == 0);
  m_strResponse.clear();
  bool ok = (headers.empty() || m_hInternet->AddHeaders(headers)) &&
            m_hInternet->Send(body, bodyLength, bodyLength) && m_hInternet->ReceiveResponse();
  if (ok) {
    m_nStatus = m_hInternet->StatusCode();
    char piece[kReadPiece];
    for (;;) {
      const long count = m_hInternet->Read(piece, sizeof piece);
      if (count <= 0) {
        ok = count == 0;
        break;
      }
      m_strResponse.append(piece, static_cast<size_t>(count));
    }
    debug.dump("Received: %s\n", m_strResponse.c_str());
  }
  if (!ok) {
    m_strLastError = m_hInternet->LastError();
    if (m_strLastError.empty()) m_strLastError = "the request failed";
    debug.logerror(kTag, __LINE__, "CInternetHttp::SendRequest - %s %s failed: %s\n", method,
                   target.c_str(), m_strLastError.c_str());
    // A body cut short is no body: the empty text tells the caller to look.
    m_strResponse.clear();
  }
  return m_strResponse.c_str();
}

char* CInternetHttp::GetServerName() { return m_szServerName; }

const char* CInternetHttp::GetLastError() const { return m_strLastError.c_str(); }

int CInternetHttp::GetStatusCode() const { return m_nStatus; }
