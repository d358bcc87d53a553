// TlsSessions: the process-wide store of client TLS sessions for resumption.
#include "TlsSessionsInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

// Keys beyond this many evict the oldest key: a process talking to many
// servers keeps a bounded store.
constexpr size_t kMaxKeys = 1024;

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

struct Store {
  std::mutex lock;
  std::map<std::string, std::pair<unsigned long long, SessionPtr>> sessions;  // key -> (age, session)
  unsigned long long counter = 0;
};

Store& TheStore() {
  static Store store;
  return store;
}

// The SSL ex_data slot holding the key of a connection.
int KeySlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL hands each new client session here; returning 1 keeps the reference.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, KeySlot()));
  if (key == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.sessions.size() >= kMaxKeys && store.sessions.find(*key) == store.sessions.end()) {
    auto oldest = store.sessions.begin();
    for (auto at = store.sessions.begin(); at != store.sessions.end(); ++at) {
      if (at->second.first < oldest->second.first) oldest = at;
    }
    store.sessions.erase(oldest);
  }
  store.sessions[*key] = {++store.counter, SessionPtr(session)};
  return 1;
}

}  // namespace

void TlsSessions::Attach(SSL_CTX* client) {
  // The client cache keeps nothing itself: every session goes to the store,
  // which offers it only under its own key.
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(client, OnNewSession);
}

std::string TlsSessions::KeyFor(int descriptor, const std::string& host,
                                const std::string& identity) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
  }
  // Host names hold no blanks, so the parts cannot run into each other.
  return host + " " + text + " " + std::to_string(port) + " " + identity;
}

bool TlsSessions::Offer(SSL* ssl, const std::string* key) {
  SSL_set_ex_data(ssl, KeySlot(), const_cast<std::string*>(key));
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  const auto found = store.sessions.find(*key);
  if (found == store.sessions.end()) return true;
  return SSL_set_session(ssl, found->second.second.get()) == 1;
}

void TlsSessions::Forget(const std::string& key) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  store.sessions.erase(key);
}

}  // namespace corvane
