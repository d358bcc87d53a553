// SChannel: TLS connections and listeners over OpenSSL and POSIX sockets.
#include "sealvault/SChannel.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <string>

#include "OpenSslErrorInternal.h"
#include "TcpEndpointInternal.h"
#include "TlsContextsInternal.h"
#include "TlsIdentityInternal.h"
#include "TlsSessionsInternal.h"
#include "platform/SystemError.h"
#include "sealvault/Debug.h"

namespace {

constexpr const char* kTag = "SChannel";
// Tag under which every failure in this file is logged, so SChannel log lines can be filtered
// together.
constexpr int kDefaultTimeoutMs = 120000;

// One deleter with an overload per OpenSSL type, so the unique_ptrs for SSL, X509 and BIO all
// share it.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The buffer is sized for in6_addr, which is large enough for either parse. A numeric host gets an
// IP check and no SNI, because SNI carries only DNS names.
bool IsNumericAddress(const char* host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Text that OpenSSL prints into a memory BIO; empty when printing fails.
template <typename Print>
std::string PrintToText(Print print) {
  std::unique_ptr<BIO, SslFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || !print(bio.get())) return {};
  char* data = nullptr;
  // Memory-BIO data is not NUL-terminated, so the string is built from the returned length.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Runs one OpenSSL I/O call, again while it was only interrupted by a signal.
// Sockets with a receive or send time-out fail with EINTR even for signals
// the process ignores (a SIGCHLD while another thread runs system(), say),
// and OpenSSL reports that as "want read/write", like a time-out.
template <typename Call>
int RetryInterrupted(SSL* ssl, Call call) {
  // Only a failure with errno EINTR and a want-read/write error loops again. A real time-out fails
  // with EAGAIN instead, so it is returned as a failure.
  for (;;) {
    const int result = call();
    if (result > 0) return result;
    // errno is read straight after the call, before SSL_get_error or anything else can overwrite
    // it.
    const bool interrupted = corvane::platform::LastSystemError() == EINTR;
    const int error = SSL_get_error(ssl, result);
    if (!interrupted || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE))
      return result;
    // Stale queue entries would make SSL_get_error misclassify the next attempt, so they are
    // dropped before retrying.
    corvane::ClearOpenSslErrors();
  }
}

}  // namespace

// Per-object connection state, kept behind a pointer so the header names no OpenSSL types.
struct SChannel::State {
  std::string certificate_name;
  // -1 means no socket. listen_fd is separate, so a listener object holds its own socket and does
  // not reuse fd.
  int fd = -1;
  int listen_fd = -1;
  int timeout_ms = kDefaultTimeoutMs;
  // The resumption key of the client connection; ssl points at it, so it is
  // declared first and outlives ssl.
  std::string session_key;
  std::unique_ptr<SSL, SslFree> ssl;
  bool sound = false;  // handshake done and no fatal error since: close_notify may be sent
  bool verify_server = true;
  // Shared with every connection that Accept makes from this listener, so one loaded certificate
  // serves them all.
  std::shared_ptr<const corvane::TlsIdentity> identity;
  // The peer certificate of the last successful handshake; it is reset at the start of each
  // handshake.
  std::unique_ptr<X509, SslFree> peer;
  std::string peer_address;
  // Backing storage for the pointers that GetPeerCertificate and GetCertAttribute return; each
  // call overwrites it.
  std::string peer_pem;
  std::string attribute;
};

// protocols, flags, reserved and package are ignored. kInvalidSocket leaves fd at -1.
SChannel::SChannel(unsigned int socket, const char* certificate, unsigned int, unsigned int, bool,
                   const char*)
    : state_(std::make_unique<State>()) {
  if (certificate != nullptr) state_->certificate_name = certificate;
  if (socket != kInvalidSocket) state_->fd = static_cast<int>(socket);
}

SChannel::~SChannel() { Disconnect(); }

int SChannel::Disconnect() {
  State& state = *state_;
  // close_notify is sent only on a sound connection, since it must not follow a fatal error.
  // SigpipeGuard covers a peer that has already gone.
  if (state.ssl != nullptr && state.sound) {
    corvane::TcpEndpoint::SigpipeGuard guard;
    SSL_shutdown(state.ssl.get());  // one-way: the peer's reply is not awaited
  }
  // The SSL only borrows fd through SSL_set_fd, so it is freed before the socket is closed.
  state.ssl.reset();
  state.sound = false;
  // Clearing the error queue leaves no leftover errors for the next connection's checks.
  corvane::ClearOpenSslErrors();
  corvane::TcpEndpoint::Close(state.fd);
  corvane::TcpEndpoint::Close(state.listen_fd);
  return 0;
}

void SChannel::SetFd(unsigned int socket) {
  // The same socket with no TLS session on it is kept as it is. Any other case ends the current
  // connection first.
  if (socket != kInvalidSocket && static_cast<int>(socket) == state_->fd && state_->ssl == nullptr)
    return;
  Disconnect();
  if (socket != kInvalidSocket) state_->fd = static_cast<int>(socket);
}

void SChannel::SetTimeout(int milliseconds) {
  // Zero and negative values leave both the stored time-out and the socket unchanged.
  if (milliseconds < 1) return;
  state_->timeout_ms = milliseconds;
  // Applied at once to the held socket as well as being stored for later connections.
  corvane::TcpEndpoint::SetTimeouts(state_->fd, milliseconds);
}

void SChannel::SetVerifyServer(bool verify) { state_->verify_server = verify; }

bool SChannel::AddTrustedCA(const char* path) { return corvane::TlsContexts::AddTrustedCa(path); }

int SChannel::Connect(const char* host, int port) {
  Debug log("SChannel::Connect");
  State& state = *state_;
  // A socket handed over by SetFd is used as it is; an earlier TLS session is
  // ended first, since a new handshake cannot run inside it.
  if (state.ssl != nullptr) Disconnect();
  // A socket from SetFd that is still connected is reused as is; a dead one is closed and a new
  // connection is dialled.
  if (!corvane::TcpEndpoint::IsConnected(state.fd)) {
    corvane::TcpEndpoint::Close(state.fd);
    state.fd = corvane::TcpEndpoint::Connect(host, port, state.timeout_ms, log);
    if (state.fd < 0) return -1;
  }
  return ConnectSSL(host);
}

int SChannel::ConnectSSL(const char* host) {
  Debug log("SChannel::ConnectSSL");
  // Verification and SNI both need a name, so an empty host fails. Disconnect then closes the
  // handed-over socket.
  if (host == nullptr || *host == '\0') {
    log.logerror(kTag, __LINE__,
                 "SChannel::ConnectSSL - no host name to verify the server against\n");
    Disconnect();
    return -1;
  }
  return Handshake(false, host);
}

int SChannel::Listen(const char* host, int port) {
  Debug log("SChannel::Listen");
  // Any earlier connection or listener is closed before binding again.
  Disconnect();
  State& state = *state_;
  // The identity is loaded only once per object and kept for later Listen calls.
  if (state.identity == nullptr)
    state.identity = corvane::TlsIdentity::Load(state.certificate_name.c_str(), log);
  // The server context is fetched here so that a context failure is reported before a port is
  // bound.
  if (state.identity == nullptr || corvane::TlsContexts::Server() == nullptr) return -1;
  state.listen_fd = corvane::TcpEndpoint::Listen(host, port, log);
  return state.listen_fd >= 0 ? 0 : -1;
}

SChannel* SChannel::Accept() {
  Debug log("SChannel::Accept");
  State& state = *state_;
  if (state.listen_fd < 0 || state.identity == nullptr) {
    log.logerror(kTag, __LINE__, "SChannel::Accept - not listening\n");
    return nullptr;
  }
  std::string peer_address;
  const int fd = corvane::TcpEndpoint::Accept(state.listen_fd, state.timeout_ms, peer_address, log);
  if (fd < 0) return nullptr;
  // The new object's fields are copied from the listener. If the handshake fails, the unique_ptr's
  // destruction closes the accepted socket.
  auto accepted = std::make_unique<SChannel>(kInvalidSocket, state.certificate_name.c_str(), 0, 0,
                                             false, nullptr);
  accepted->state_->fd = fd;
  accepted->state_->timeout_ms = state.timeout_ms;
  accepted->state_->identity = state.identity;
  accepted->state_->peer_address = std::move(peer_address);
  if (accepted->Handshake(true, nullptr) != 0) return nullptr;
  return accepted.release();
}

// Makes the TLS session for the held socket: context, certificate, and on
// the client side SNI and the name or address the certificate must match.
bool SChannel::PrepareSession(bool server, const char* host, Debug& log) {
  State& state = *state_;
  // Both contexts are process-wide and made on first use; null means setting one up failed and was
  // logged.
  SSL_CTX* context = server ? corvane::TlsContexts::Server() : corvane::TlsContexts::Client();
  if (context == nullptr) return false;
  // A client certificate is optional: offered when the name resolves.
  if (!server && state.identity == nullptr && !state.certificate_name.empty())
    state.identity = corvane::TlsIdentity::Load(state.certificate_name.c_str(), log);

  state.ssl.reset(SSL_new(context));
  SSL* ssl = state.ssl.get();
  if (ssl == nullptr || SSL_set_fd(ssl, state.fd) != 1 ||
      (state.identity != nullptr && !state.identity->ApplyTo(ssl)))
    return false;
  // The server side needs no host settings; the server context already turns off peer
  // verification.
  if (server) return true;
  if (!state.verify_server) {
    // Verification off skips the chain and name checks, yet a DNS name is still sent as SNI.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (!IsNumericAddress(host) && SSL_set_tlsext_host_name(ssl, host) != 1) return false;
  } else if (IsNumericAddress(host)) {
    // A numeric host is matched against the certificate's IP addresses instead of DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) return false;
  } else {
    // Wildcards must fill a whole label: "*.example.com" matches "a.example.com", but
    // "w*.example.com" matches nothing.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1) return false;
  }
  // A session is offered back only to the host, address and port it was
  // verified for, with the same client identity.
  state.session_key = corvane::TlsSessions::KeyFor(state.fd, host, state.certificate_name) +
                      (state.verify_server ? "" : " unverified");
  // If the stored session is rejected, it is dropped and a full handshake runs instead.
  if (!corvane::TlsSessions::Offer(ssl, &state.session_key))
    corvane::TlsSessions::Forget(state.session_key);
  return true;
}

// Runs the client (host given) or server handshake on the held socket. On
// failure the connection is closed and -1 returned.
int SChannel::Handshake(bool server, const char* host) {
  Debug log(server ? "SChannel::Accept" : "SChannel::ConnectSSL");
  State& state = *state_;
  // Clearing the old session, soundness and peer first means a failed handshake leaves no stale
  // state behind.
  state.ssl.reset();
  state.sound = false;
  state.peer.reset();
  if (state.fd < 0) {
    log.logerror(kTag, __LINE__, "SChannel - no connection to secure\n");
    return -1;
  }
  // Stale errors would otherwise be logged as if this handshake had caused them.
  corvane::ClearOpenSslErrors();
  int result = -1;
  if (PrepareSession(server, host, log)) {
    // Handshake writes to a peer that has gone away must fail instead of raising SIGPIPE.
    corvane::TcpEndpoint::SigpipeGuard guard;
    SSL* ssl = state.ssl.get();
    result = RetryInterrupted(ssl, [&] { return server ? SSL_accept(ssl) : SSL_connect(ssl); });
  }
  SSL* ssl = state.ssl.get();
  if (result != 1) {
    const long verified = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (!server && verified != X509_V_OK)
      log.logging("SChannel - certificate of %s not accepted: %s\n", host,
                  X509_verify_cert_error_string(verified));
    const std::string what =
        server ? "SChannel::Accept - TLS handshake with " + state.peer_address + " failed"
               : std::string("SChannel::ConnectSSL - TLS handshake with ") + host + " failed";
    corvane::LogOpenSslErrors(log, kTag, __LINE__, what.c_str());
    // The session is dropped so that a session which failed to resume is not offered again.
    if (!server) corvane::TlsSessions::Forget(state.session_key);
    Disconnect();
    return -1;
  }
  // Read, Write and Disconnect act only once the connection has been marked sound.
  state.sound = true;
  CapturePeer();
  if (Debug::m_nDebugMode >= 4)
    log.print("SChannel - %s %s with %s%s\n", server ? "accepted" : "connected",
              SSL_get_version(ssl), SSL_get_cipher_name(ssl),
              SSL_session_reused(ssl) ? " (resumed)" : "");
  return 0;
}

void SChannel::CapturePeer() {
  State& state = *state_;
  // get1 takes a reference, which the unique_ptr then owns. The result is null when the peer sent
  // no certificate.
  state.peer.reset(SSL_get1_peer_certificate(state.ssl.get()));
  // The cached text of the previous peer is discarded so that it is rebuilt for the new one.
  state.peer_pem.clear();
  state.attribute.clear();
}

int SChannel::Read(char* buffer, unsigned int size) {
  State& state = *state_;
  if (state.ssl == nullptr || !state.sound || buffer == nullptr) return -1;
  if (size == 0) return 0;
  corvane::ClearOpenSslErrors();
  // SSL_read takes an int, so a larger size reads at most INT_MAX bytes.
  const int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  SSL* ssl = state.ssl.get();
  const int got = RetryInterrupted(ssl, [&] { return SSL_read(ssl, buffer, wanted); });
  if (got > 0) return got;
  const int error = SSL_get_error(state.ssl.get(), got);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF set in the context, both close_notify and a bare EOF end up
  // here and return 0.
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  Debug log("SChannel::Read");
  // A time-out leaves the connection sound, so it can be read again or shut down properly.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    log.logerror(kTag, __LINE__, "SChannel::Read - timed out after %d ms\n", state.timeout_ms);
  } else {
    // After a fatal error the connection stays usable only for Disconnect, which then skips
    // close_notify.
    state.sound = false;
    corvane::LogOpenSslErrors(log, kTag, __LINE__, "SChannel::Read - connection failed");
  }
  return -1;
}

int SChannel::Write(const char* data, unsigned int length) {
  State& state = *state_;
  if (state.ssl == nullptr || !state.sound || (data == nullptr && length > 0)) return -1;
  if (length == 0) return 0;
  // Partial-write mode is not enabled, so a successful SSL_write returns the whole (clamped)
  // length.
  if (length > INT_MAX) length = INT_MAX;
  corvane::ClearOpenSslErrors();
  int written;
  {
    corvane::TcpEndpoint::SigpipeGuard guard;
    SSL* ssl = state.ssl.get();
    written = RetryInterrupted(ssl, [&] { return SSL_write(ssl, data, static_cast<int>(length)); });
  }
  if (written > 0) return written;
  Debug log("SChannel::Write");
  const int error = SSL_get_error(state.ssl.get(), written);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    log.logerror(kTag, __LINE__, "SChannel::Write - timed out after %d ms\n", state.timeout_ms);
  } else {
    state.sound = false;
    corvane::LogOpenSslErrors(log, kTag, __LINE__, "SChannel::Write - connection failed");
  }
  return -1;
}

const char* SChannel::GetPeerCertificate() {
  State& state = *state_;
  if (state.peer == nullptr) return nullptr;
  // The PEM text is rebuilt on each call, which replaces the text a previous call returned.
  state.peer_pem =
      PrintToText([&](BIO* bio) { return PEM_write_bio_X509(bio, state.peer.get()) == 1; });
  return state.peer_pem.empty() ? nullptr : state.peer_pem.c_str();
}

const char* SChannel::GetCertAttribute(const char* name) {
  State& state = *state_;
  if (state.peer == nullptr || name == nullptr) return nullptr;
  X509* peer = state.peer.get();
  if (strcasecmp(name, "Expiration") == 0) {
    state.attribute =
        PrintToText([&](BIO* bio) { return ASN1_TIME_print(bio, X509_get0_notAfter(peer)) == 1; });
  } else if (strcasecmp(name, "Subject") == 0 || strcasecmp(name, "Issuer") == 0) {
    X509_NAME* which =
        strcasecmp(name, "Subject") == 0 ? X509_get_subject_name(peer) : X509_get_issuer_name(peer);
    state.attribute = PrintToText(
        [&](BIO* bio) { return X509_NAME_print_ex(bio, which, 0, XN_FLAG_RFC2253) >= 0; });
  } else {
    return nullptr;
  }
  return state.attribute.empty() ? nullptr : state.attribute.c_str();
}

const char* SChannel::GetPeerAddress() const { return state_->peer_address.c_str(); }

int SChannel::GetLocalPort() const {
  // A listener reports its listening port; any other object reports the port of its connection.
  return corvane::TcpEndpoint::LocalPort(state_->listen_fd >= 0 ? state_->listen_fd : state_->fd);
}
