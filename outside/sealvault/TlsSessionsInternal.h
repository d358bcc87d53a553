// TlsSessionsInternal: client TLS sessions kept per server so later connections resume them.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace corvane {

// A resumed handshake costs about half a full one. Sessions (TLS 1.3 tickets,
// which arrive after the handshake, or TLS 1.2 session ids) are kept process-wide
// under a key that names the host name the certificate was verified for, the
// server's address and port, and the client identity offered; a session is only
// offered back under the same key, so it never crosses hosts or identities.
// Thread-safe; the newest session per key is kept, up to a bound on the keys.
class TlsSessions {
 public:
  // Makes the client context hand every new session to this store. Called once,
  // when the context is made.
  static void Attach(SSL_CTX* client);
  // The key for a connection on descriptor (its peer address and port) to host,
  // offering the client identity named identity (may be empty).
  static std::string KeyFor(int descriptor, const std::string& host, const std::string& identity);
  // Marks ssl as belonging to key (the string must outlive ssl) and offers the
  // session kept for key, if any. False when OpenSSL refused the session.
  static bool Offer(SSL* ssl, const std::string* key);
  // Drops the session kept for key (after a failed handshake).
  static void Forget(const std::string& key);
};

}  // namespace corvane
