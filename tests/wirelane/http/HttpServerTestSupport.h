// A request-queue server on a free loopback port whose requests a test answers, and curl to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wirelane/http/HttpRequestQueue.h"
#include "wirelane/http/HttpServerRequest.h"
#include "wirelane/http/HttpServerResponse.h"
#include "wirelane/sockets/TlsTestSupport.h"

namespace servertest {

// Receives on `threads` threads; each request is received, its body read
// (Receive), handed to the test's handler with a fresh response, and then
// sent with Send(1, true, ...) unless the handler returned false (it sent
// the response itself).
class QueueHost {
 public:
  using Handler = std::function<bool(HttpServerRequest&, int bodyResult, HttpServerResponse&)>;

  explicit QueueHost(Handler handler, int threads = 2, const HttpQueueSettings* settings = nullptr)
      : handler_(std::move(handler)) {
    queue_ = CreateHttpRequestQueue(settings);
    EXPECT_NE(nullptr, queue_);
    port_ = AddHttpQueueUrl(queue_, "127.0.0.1", 0, "/");
    EXPECT_GT(port_, 0);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~QueueHost() {
    CloseHttpRequestQueue(queue_);
    for (std::thread& thread : threads_) thread.join();
    DestroyHttpRequestQueue(queue_);
  }
  QueueHost(const QueueHost&) = delete;
  QueueHost& operator=(const QueueHost&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void* Queue() const { return queue_; }

 private:
  void Run() {
    HttpServerRequest request(queue_);
    for (;;) {
      const int result = request.ReceiveHttpRequest();
      if (result == 995) return;
      if (result != 0) continue;
      const int body = request.Receive();
      HttpServerResponse response(queue_, request.GetRequestId());
      if (handler_(request, body, response)) response.Send(1, true, nullptr, nullptr);
    }
  }

  Handler handler_;
  void* queue_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// curl's output (with its errors) for args; the run must end within 15 s.
inline std::string Curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"curl", "-s", "-S", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  tlstest::PeerProcess curl(all);
  EXPECT_EQ(0, curl.WaitExit(15000)) << curl.Output();
  return curl.Output();
}

}  // namespace servertest
