// A small HTTP server made only of the family's server-side classes, for "serve" and "demo".
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "wirelane/http/HTTPSock.h"

class HttpServerRequest;
class NetInput;
class NetOutput;

namespace corvanetool {

// Serves on 127.0.0.1 (or the given address) through a request queue:
// kReceivers threads receive and answer requests while the queue keeps every
// other connection (many clients at once, kept-alive connections, pipelined
// requests) without a thread of its own:
//   POST any path      echoes the body inside a SOAP reply envelope with the
//                      request's header fields in order, lists the
//                      attachments received and sends them back (DIME)
//   GET /redirect?to=X answers 302 with Location X
//   GET /private/...   root/private/..., after Basic authentication
//   GET other paths    the file below root (a folder's index.html; gzip when
//                      the client accepts it); HEAD answers the same without body
//   other methods      405
// Paths are decoded and cleaned of empty and "." segments first; a path with
// a ".." segment is refused with 403, and so is a file whose real path
// (symbolic links resolved) lies outside root. The private folder is
// protected by the real path too, so a link to it asks for credentials.
// The queue answers malformed requests itself (400, 431, 501, 505), a
// request header that does not arrive whole within headerSeconds with 408,
// and a body of more than kMaxBodyBytes with 413; a gzip body may not expand
// past kMaxBodyBytes either. Logs one line per request answered:
// <peer> "<method> <path> <version>" <status> <body bytes>, control
// characters, backslashes and double quotes written as \xNN.
class EmbeddedServer {
 public:
  struct Settings {
    std::string address = "127.0.0.1";
    int port = 0;            // 0: a free port
    std::string root = ".";  // folder of the served files
    std::string user;        // credentials of /private/ (empty: no access)
    std::string password;
    int headerSeconds = 10;  // the whole request header must arrive within this
  };
  static constexpr int kReceivers = 8;
  static constexpr int kMaxBodyBytes = 16 << 20;

  EmbeddedServer(Settings settings, std::ostream& log);
  ~EmbeddedServer();
  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // Starts listening. False (with the reason in Error()) when the address
  // cannot be used.
  bool Listen();
  // The port listened on.
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // Answers requests until Stop (blocking).
  void Serve();
  // Serves on threads of its own until Stop.
  void ServeInBackground();
  // Stops serving: no new request is taken, and the call waits for the
  // requests being answered to end.
  void Stop();

 private:
  // One receiving thread: takes requests from the queue until it closes.
  void Receive();
  void HandleRequest(HttpServerRequest& request);
  // Each answers the request and returns the status sent; *sent gets the
  // body bytes sent (before any content coding).
  int Answer(HttpServerRequest& request, NetOutput& reply, unsigned long* sent);
  int AnswerSoap(NetInput& request, NetOutput& reply, unsigned long* sent);
  // Sends a reply without body of its own (the library's error page with
  // text) and returns status.
  static int AnswerStatus(NetOutput& reply, int status, const char* text);
  // The request's header fields as <Field name="N">V</Field> elements, in
  // the order received, inside <Fields>.
  static std::string EchoFields(NetInput& request);
  // Answers a GET for the cleaned path from the real file below root.
  int AnswerFile(NetInput& request, NetOutput& reply, const std::string& path, unsigned long* sent);
  bool Authorized(NetInput& request) const;
  void LogLine(const std::string& peer, const std::string& line, int status, unsigned long bytes);

  Settings settings_;
  std::ostream& log_;
  std::mutex log_lock_;
  std::string realRoot_;  // root with every link resolved, set by Listen
  void* queue_ = nullptr;
  int port_ = 0;
  // Carries the body limits for the decoding of requests; never connected.
  HTTPSock limits_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> receivers_;
  std::mutex stop_lock_;
  std::condition_variable stopped_signal_;
  bool stopped_ = false;  // Stop has joined the receivers
  std::string error_;
};

}  // namespace corvanetool
