// HTTPRelay: a server connection that passes each request on to a target server chosen by rules (a reverse proxy).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "wirelane/WirelaneExport.h"
#include "wirelane/http/HTTPSock.h"

// Relay rules are properties named "Relay.<pattern>" whose value is the
// target URL: the first pattern (in pattern order, ASCII case ignored) that
// matches the raw path and query of a request chooses the target, which is
// the path and query with every match replaced (patterns are
// case-insensitive regular expressions; "$1".. name groups). A replacement
// must begin with the literal "http://" or "https://" authority of its
// target: rules with "$n" before the path are refused when set, so a client
// can never choose the host (the relay is no open proxy).
//
// A host serves one request as: wrap the accepted connection in an
// HTTPRelay, set the rules, ReadHTTPMessage, ReadResponse, delete it.
// The relay reads the whole header (lines bounded, 431; a total deadline,
// 408) and the body before anything reaches the target; it answers 400 to
// malformed framing (both Content-Length and Transfer-Encoding, several
// lengths, a bad length, folded lines, NUL) and to targets holding control
// characters, blanks or dot-segments, also percent-encoded; 404 when no rule
// matches, 413 for a body over MaxPostSize (when above 0, else kMaxBody),
// 502 when the target cannot be reached or fails, 504 when it is too slow.
// The target gets "METHOD path HTTP/1.0", one X-Forwarded-For field (the
// client's chain followed by the peer address), the client's fields without
// hop-by-hop ones, the Host field as the client sent it, "Connection: close"
// and the body with its length (chunked bodies de-chunked). Log lines carry
// the tag "HTTPRelay".
//
// The target connection is owned. One thread uses a relay at a time; not
// copyable.
class WIRELANE_API HTTPRelay : public HTTPSock {
 public:
  // Bodies are refused beyond this when MaxPostSize is not above 0.
  static constexpr int kMaxBody = 16 << 20;

  // As HTTPSock: descriptor is the accepted connection (owned from now on).
  HTTPRelay(unsigned descriptor, const char* certificate, int maxPostSize, SocketType type,
            const SocketPropertyMap* properties);
  // Deletes the target, then the HTTPSock part.
  ~HTTPRelay() override;
  HTTPRelay(const HTTPRelay&) = delete;
  HTTPRelay& operator=(const HTTPRelay&) = delete;

  using HTTPSock::ReadHTTPHeader;
  using HTTPSock::ReadHTTPMessage;
  using HTTPSock::SetProperty;

  // "Relay.<pattern>" (the prefix in any case) stores a rule, replacing an
  // earlier one of that pattern; a replacement that does not begin with a
  // literal http(s) authority is refused with a log line. Other names go to
  // the connection's properties.
  void SetProperty(const char* name, const char* value) override;

  // Seconds the whole request header may take (default 10), and each wait
  // for the target (default 30).
  void SetHeaderTimeout(int seconds) { header_ms_ = seconds * 1000; }
  void SetTargetTimeout(int seconds) { target_ms_ = seconds * 1000; }

  // Reads the whole request header and judges it. *contentLength (may be
  // null) gets the body length announced (0 for none or chunked). Returns
  // the header text (owned, valid until the next call), or null after a
  // refusal (answered) or when the client sent nothing.
  char* ReadHTTPHeader(int* contentLength);
  // Reads header and body, then connects to the target and forwards both.
  // *size gets the body length. Returns the body (owned; empty text for
  // none), or null when the request was refused or answered by the relay
  // itself (404, 413, 502, ...).
  char* ReadHTTPMessage(unsigned* size);
  // Copies the target's response to the client in large pieces until the
  // target ends or the client stops reading. Returns the bytes passed on;
  // 0 without target (a 504 or 502 goes to a client that got nothing).
  int ReadResponse();

  // True when a rule replacement begins with a literal http:// or https://
  // authority (no "$n" before the path), as SetProperty requires.
  static bool IsAcceptableTarget(const char* replacement);

  // The status the relay answered itself for the last request (0: none).
  int GetRelayStatus() const { return relay_status_; }
  // The status the client got for the last request: the relay's own, or the
  // one on the target's status line (0 when none was seen).
  int GetResponseStatus() const { return relay_status_ != 0 ? relay_status_ : response_status_; }
  // The target URL the last request went to (empty when none).
  const std::string& GetTargetUrl() const { return target_url_; }
  // The request line of the last request, without its line end (empty when
  // nothing was read).
  std::string GetRequestLine() const;
  // The client's address in dotted form (from the connection).
  std::string PeerAddress();

 protected:
  // Chooses and connects the target for the request line (rules on the raw
  // path and query) and writes the request line and X-Forwarded-For to it.
  // Null when no rule matches, the target is refused or cannot be reached
  // (logged).
  HTTPSock* CreateRelaySocket(const char* requestLine);

 private:
  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  // Answers status with a short page and "Connection: close".
  void Answer(int status);
  bool ReadBody(long long length, bool chunked);

  std::map<std::string, std::string, NoCaseLess> rules_;
  std::unique_ptr<HTTPSock> m_pTarget;
  std::string header_;
  std::string body_;
  std::string forwarded_;  // the header lines passed on to the target
  std::string chain_;      // the client's X-Forwarded-For values, each followed by ", "
  bool chunked_ = false;
  std::string target_url_;
  int response_status_ = 0;
  int header_ms_ = 10000;
  int target_ms_ = 30000;
  int relay_status_ = 0;
  bool connect_failed_ = false;
};
