// SSLSocket: TLS handshakes, transfers, peer certificate reporting and certificate issuing over
// OpenSSL.
#include "wirelane/sockets/SSLSocket.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/FileFunctions.h"
#include "common/NoCase.h"
#include "platform/Sockets.h"
#include "sealvault/Debug.h"
#include "wirelane/sockets/ProgramRunnerInternal.h"
#include "wirelane/sockets/SslContextInternal.h"
#include "wirelane/sockets/SslErrorsInternal.h"
#include "wirelane/sockets/SslSocketBioInternal.h"

namespace {

namespace tls = corvane::tls;
using tls::kLogTag;

// Matches the 120 s that CSocket sets, so a socket reopened for a reconnect behaves like a newly
// made one.
constexpr int kDefaultTimeoutMs = 120000;
// Limit for the certificate-signing program run by ProcessSPKAC; RunProgram reports a run that
// exceeds it through a negative status.
constexpr int kSigningTimeoutMs = 60000;
// Buffer for SSL_get_shared_ciphers; a longer colon-separated list is cut to fit.
constexpr int kSharedCipherTextSize = 1024;
constexpr const char* kServerName = "Corvane Server/3.01";

// Deleters that let unique_ptr release OpenSSL objects; each pointer must hold a reference the
// caller owns, such as one from SSL_get1_peer_certificate.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Keeps printf-style %s arguments from ever being null.
const char* Printable(const char* text) { return text != nullptr ? text : "(null)"; }

// The slot of an SSL object that points back at its SSLSocket, for the
// new-session callback. Made once per process.
int OwnerIndex() {
  // A function-local static is initialised once even when several threads get here first, so every
  // SSLSocket shares one ex_data slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Memory BIO contents are not NUL-terminated, so the length from BIO_get_mem_data bounds the copy;
// an empty or failed BIO gives "".
std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length))
                                       : std::string();
}

// Linear case-insensitive search for the first occurrence: "cert/Server.PEM" with ".pem" gives 11;
// a part longer than the text skips the loop and gives npos.
std::size_t FindNoCase(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (corvane::EqualsNoCase(text.substr(at, part.size()), part)) return at;
  }
  return std::string_view::npos;
}

bool IsIpAddress(const char* host) {
  // Sized for IPv6, which also holds an IPv4 result; inet_pton returns 1 only for a complete
  // literal.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// A request file name goes into openssl's arguments and into the output
// path: no option look-alikes, no directories, no control characters.
bool IsPlainFileName(const char* name) {
  // A leading '-' would be read by openssl as an option, so "-config" is refused while
  // "req1.spkac" passes.
  if (name == nullptr || *name == '\0' || *name == '-') return false;
  const std::string_view text(name);
  if (text == "." || text == "..") return false;
  for (const char c : text) {
    if (c == '/' || static_cast<unsigned char>(c) < ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// One overload per OpenSSL type lets a single deleter serve ssl_, saved_session_ and own_trust_.
void SSLSocket::OpenSslFree::operator()(ssl_st* connection) const { SSL_free(connection); }
void SSLSocket::OpenSslFree::operator()(ssl_session_st* session) const {
  SSL_SESSION_free(session);
}
void SSLSocket::OpenSslFree::operator()(x509_store_st* store) const { X509_STORE_free(store); }

// A TLS connection is made only when a certificate is given; without one the socket stays plain
// and WriteData/ReadData fall through to CSocket.
SSLSocket::SSLSocket(unsigned int descriptor, const char* certificate,
                     const SocketPropertyMap* properties)
    : CSocket(descriptor, certificate, properties) {
  if (certificate != nullptr) {
    certificate_file_ = certificate;
    SSLSocket::InitializeSSL();
  }
}

// Closing here sends the TLS close notification; by the time the base destructor runs, its virtual
// Close would only reach CSocket::Close.
SSLSocket::~SSLSocket() {
  if (IsOpen()) SSLSocket::Close();
}

// Returns 1 with a new connection, 0 when no shared context can be made or SSL_new fails. The
// owner pointer lets OnNewSession find this socket; a closed socket gets its descriptor later, in
// ClientHandshake.
int SSLSocket::InitializeSSL() {
  SSL_CTX* context = GetContext();
  if (context == nullptr) return 0;
  tls::ClearSslErrors();
  ssl_.reset(SSL_new(context));
  if (!ssl_) {
    Debug d("SSLSocket::InitializeSSL");
    tls::LogSslFailure(d, __LINE__, "SSLSocket::InitializeSSL - unable to create a TLS connection");
    return 0;
  }
  SSL_set_ex_data(ssl_.get(), OwnerIndex(), this);
  SSL_clear(ssl_.get());
  AttachDescriptor();
  SSL_set_read_ahead(ssl_.get(), 1);
  return 1;
}

// The shared context is process-wide: once one exists, this socket's VerifyMode, SSLVersion,
// HomeDir, CAList and CAPath properties do not change it. Absent properties mean verify mode 0 and
// version 23; SSLVersion "4" selects cipher list "TLSv1".
SSL_CTX* SSLSocket::GetContext() {
  if (SSL_CTX* context = tls::SharedContext(); context != nullptr) return context;
  const char* verify = CSocket::GetProperty("VerifyMode");
  const char* version = CSocket::GetProperty("SSLVersion");
  const char* home = CSocket::GetProperty("HomeDir");
  const std::string home_dir = home != nullptr ? home : tls::DefaultHomeDir();
  const bool tls_only = version != nullptr && corvane::EqualsNoCase(version, "4");
  const int made = InitializeSSL(
      GetCert(), GetPrivateKeyFile(), nullptr, home_dir.c_str(),
      verify != nullptr ? std::atoi(verify) : 0, version != nullptr ? std::atoi(version) : 23,
      tls_only ? "TLSv1" : "SSLv3", CSocket::GetProperty("CAList"), CSocket::GetProperty("CAPath"));
  return made != 0 ? tls::SharedContext() : nullptr;
}

// Only collects the arguments and registers OnNewSession, so every connection of the context
// reports its client sessions to its owning socket.
int SSLSocket::InitializeSSL(const char* certificate, const char* keyFile, const char* password,
                             const char* homeDir, int verifyMode, int version,
                             const char* cipherList, const char* caList, const char* caPath) {
  tls::ContextSettings settings;
  settings.certificate = certificate;
  settings.key_file = keyFile;
  settings.password = password;
  settings.home_dir = homeDir;
  settings.verify_mode = verifyMode;
  settings.version = version;
  settings.cipher_list = cipherList;
  settings.ca_list = caList;
  settings.ca_path = caPath;
  settings.new_session = &SSLSocket::OnNewSession;
  return tls::InitializeSharedContext(settings);
}

void SSLSocket::UninitializeSSL() { tls::ReleaseSharedContext(); }

int SSLSocket::SetDHParam(const char* file) { return tls::SetSharedDhParameters(file); }

// Client sessions arrive here when OpenSSL makes them: at the end of a TLS
// 1.2 handshake, or with each TLS 1.3 ticket, which comes after the
// handshake. The newest one is what the next Connect offers.
int SSLSocket::OnNewSession(ssl_st* connection, ssl_session_st* session) {
  // Returning 0 leaves the session reference with OpenSSL; server-side sessions and connections
  // without an owner are not kept. reset frees the previously saved session.
  auto* owner = static_cast<SSLSocket*>(SSL_get_ex_data(connection, OwnerIndex()));
  if (owner == nullptr || SSL_is_server(connection) != 0) return 0;
  owner->saved_session_.reset(session);
  // Records which host:port the session belongs to, so ClientHandshake offers it only to that
  // peer.
  owner->session_peer_ = owner->handshake_peer_;
  return 1;  // the reference handed over is kept
}

// False for a socket without a certificate even when another socket has made the shared context.
bool SSLSocket::IsSecure() { return GetCert() != nullptr && tls::SharedContext() != nullptr; }

// Derives the key name once and caches it: "keys/server.pem" becomes "keys/serverPrivate.pem" when
// that file exists, else the certificate file itself is taken as the key. Only the first ".pem",
// in any case, is replaced.
char* SSLSocket::GetPrivateKeyFile() {
  if (key_file_) return key_file_->data();
  const char* certificate = GetCert();
  if (certificate == nullptr) return nullptr;
  std::string key = certificate;
  const std::size_t at = FindNoCase(key, ".pem");
  if (at != std::string_view::npos) {
    const std::string candidate = key.substr(0, at) + "Private.pem";
    if (FileExists(candidate.c_str())) key = candidate;
  }
  key_file_ = std::move(key);
  return key_file_->data();
}

char* SSLSocket::GetCertificateFile() {
  return certificate_file_ ? certificate_file_->data() : nullptr;
}

// Returns false without a TLS connection or descriptor. SSL_set_bio replaces and frees any BIO
// bound before, so calling it again after a reconnect is needed to follow the new descriptor.
bool SSLSocket::AttachDescriptor() {
  if (!ssl_ || !IsOpen()) return false;
  BIO* bio = tls::NewSocketBio(static_cast<int>(GetFd()));
  if (bio == nullptr) {
    Debug d("SSLSocket");
    tls::LogSslFailure(d, __LINE__, "SSLSocket - unable to attach the socket to TLS");
    return false;
  }
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference serves both directions
  return true;
}

// Close releases the descriptor; reconnecting the same object (to resume its
// session) needs a fresh one with the usual time-outs.
bool SSLSocket::ReopenClosedSocket() {
  // Repeats what the CSocket constructor applies to a new descriptor: the 120 s receive and send
  // time-outs and Nagle switched off.
  const auto& api = corvane::platform::Sockets();
  const corvane::platform::SocketHandle created = api.open_stream();
  if (created == corvane::platform::kNoSocket) {
    Debug d("SSLSocket::Connect");
    d.logerror(kLogTag, __LINE__, "SSLSocket::Connect - unable to create socket: %s\n",
               GetErrString(true));
    return false;
  }
  SetFd(static_cast<unsigned int>(created));
  SetTimeOut(corvane::platform::kReceiveTimeoutOption, kDefaultTimeoutMs);
  SetTimeOut(corvane::platform::kSendTimeoutOption, kDefaultTimeoutMs);
  api.set_no_delay(created, true);
  return true;
}

// Results: -1 on failure, 0 for a plain connection (no certificate), 1 after a completed TLS
// handshake; only this path offers a saved session.
int SSLSocket::Connect(const char* host, int port) {
  if (!IsOpen() && !ReopenClosedSocket()) return -1;
  if (CSocket::Connect(host, port) != 0) return -1;
  if (GetCert() == nullptr) return 0;
  return ClientHandshake(host, port, true);
}

// atoi gives 0 for text that is not a number, which CSocket::Connect receives as port 0.
int SSLSocket::Connect(const char* host, const char* port) {
  if (port == nullptr) {
    Debug d("SSLSocket::Connect");
    d.logerror(kLogTag, __LINE__, "Connect to %s without a port\n", Printable(host));
    return -1;
  }
  return Connect(host, std::atoi(port));
}

// The CONNECT exchange runs in plain text; TLS starts afterwards with the target host, and no
// saved session is offered.
int SSLSocket::ProxyConnect(const char* proxyHost, int proxyPort, const char* user,
                            const char* password, const char* host, int port) {
  if (CSocket::ProxyConnect(proxyHost, proxyPort, user, password, host, port) != 0) return -1;
  if (GetCert() == nullptr) return 0;
  return ClientHandshake(host, port, false);
}

// Resets the reused connection, rebinds it to the current descriptor and names the expected peer,
// e.g. "example.org:443" in handshake_peer_. A null saved session passed to SSL_set_session starts
// a full handshake.
int SSLSocket::ClientHandshake(const char* host, int port, bool offer_session) {
  Debug d("SSLSocket::Connect");
  SSL* ssl = ssl_.get();
  if (ssl == nullptr) {
    d.logerror(kLogTag, __LINE__,
               "SSLSocket::Connect - no TLS connection for %s:%d; not sending in the clear\n", host,
               port);
    return -1;
  }
  SSL_clear(ssl);
  if (!AttachDescriptor()) return -1;
  handshake_peer_ = std::string(host) + ":" + std::to_string(port);
  // A session is only offered back to the peer it came from; SSL_clear keeps
  // the previous one, so it is replaced either way.
  const bool resume = offer_session && saved_session_ && session_peer_ == handshake_peer_;
  SSL_set_session(ssl, resume ? saved_session_.get() : nullptr);

  // The certificate must name the host connected to; with verify mode 0 the
  // outcome is only recorded (SSL_get_verify_result). An IP literal is
  // matched against IP address entries and is not sent as SNI (RFC 6066).
  X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), nullptr, 0);
  // Partial-label wildcards such as "w*.example.org" are refused; a whole-label "*." still
  // matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set1_host(ssl, host);
  SSL_set_tlsext_host_name(ssl, IsIpAddress(host) ? nullptr : const_cast<char*>(host));
  if (!ApplyOwnVerification()) return -1;

  // Old queued errors are dropped so the failure text describes only this handshake.
  tls::ClearSslErrors();
  const int result = SSL_connect(ssl);
  if (result != 1) {
    // The verify result is read even when verification did not abort the handshake, and is
    // appended only when it is not X509_V_OK.
    const long verdict = SSL_get_verify_result(ssl);
    const std::string reason = tls::SslFailureText(ssl, result);
    d.logerror(kLogTag, __LINE__, "SSLSocket::Connect - TLS handshake with %s:%d failed: %s%s%s\n",
               host, port, reason.c_str(), verdict != X509_V_OK ? "; certificate: " : "",
               verdict != X509_V_OK ? X509_verify_cert_error_string(verdict) : "");
    return -1;
  }
  // Runs only after a successful handshake; trace output needs debug mode 4 or more.
  RecordPeerExpiry();
  if (Debug::m_nDebugMode >= 4) TraceHandshake(false);
  return 1;
}

// CSocket::Accept builds the new socket through CreateSocket, normally an SSLSocket with this
// certificate. A failed server handshake, or an accepted socket that is not an SSLSocket, lets
// unique_ptr delete it, closing the descriptor, and the caller gets null.
CSocket* SSLSocket::Accept() {
  std::unique_ptr<CSocket> accepted(CSocket::Accept());
  if (!accepted || !IsSecure()) return accepted.release();
  auto* secure = dynamic_cast<SSLSocket*>(accepted.get());
  if (secure == nullptr || !secure->ServerHandshake()) return nullptr;
  return accepted.release();
}

bool SSLSocket::ServerHandshake() {
  Debug d("SSLSocket::Accept");
  SSL* ssl = ssl_.get();
  if (ssl == nullptr) {
    d.logerror(kLogTag, __LINE__, "SSLSocket::Accept - no TLS connection for %s; closed\n",
               GetIPAddr());
    return false;
  }
  // Per-socket verify settings must be in place before SSL_accept asks for a client certificate.
  if (!ApplyOwnVerification()) return false;
  tls::ClearSslErrors();
  const int result = SSL_accept(ssl);
  if (result != 1) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      d.logging("SSLSocket::Accept - X509 verification error : %s.\n",
                X509_verify_cert_error_string(verdict));
    }
    const std::string what = std::string("SSLSocket::Accept - TLS handshake with ") + GetIPAddr() +
                             " failed; connection closed";
    tls::LogSslFailure(d, __LINE__, what.c_str(), ssl, result);
    return false;
  }
  RecordPeerExpiry();
  if (Debug::m_nDebugMode >= 4) TraceHandshake(true);
  return true;
}

namespace {

constexpr int kOwnVerifyDepth = 9;  // as the shared context's

// Notes a socket CA setting that differs from the shared context's, once
// per process and setting: a host that mixes settings should know that its
// sockets do not share one trust store.
void NoteOwnTrust(const std::string& ca_list, const std::string& ca_path,
                  const tls::SharedTrust& shared) {
  // Sockets on different threads may log here at once; the mutex guards the set. The key joins
  // file and directory with a newline, so each distinct pair is logged once per process.
  static std::mutex lock;
  static std::set<std::string> noted;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!noted.insert(ca_list + '\n' + ca_path).second) return;
  }
  Debug d("SSLSocket::Connect");
  d.logging(
      "SSLSocket - CA file \"%s\" and directory \"%s\" differ from the shared TLS context's "
      "(\"%s\", \"%s\"); sockets with these settings verify against their own trust store\n",
      ca_list.c_str(), ca_path.c_str(), shared.ca_list.c_str(), shared.ca_path.c_str());
}

}  // namespace

bool SSLSocket::ApplyOwnVerification() {
  SSL* ssl = ssl_.get();
  // Only a VerifyMode property changes the mode per connection; absent, the context's mode
  // applies.
  if (const char* mode = CSocket::GetProperty("VerifyMode")) {
    const int flags = std::atoi(mode);
    // The context's callback logs each verdict; it is kept.
    SSL_set_verify(ssl, flags, SSL_CTX_get_verify_callback(SSL_get_SSL_CTX(ssl)));
    if (flags != 0) SSL_set_verify_depth(ssl, kOwnVerifyDepth);
  }
  const tls::SharedTrust shared = tls::SharedContextTrust();
  const char* list = CSocket::GetProperty("CAList");
  const char* path = CSocket::GetProperty("CAPath");
  const std::string ca_list = list != nullptr ? list : "";
  // A socket without CAPath names no directory of its own; it differs only
  // by its CA file then, and its store takes the context's directory.
  const std::string ca_path = path != nullptr ? path : shared.ca_path;
  // An absent CAList counts as "", so it differs from a shared context that has a CA file.
  // Matching settings use the context's store unchanged.
  if (ca_list == shared.ca_list && ca_path == shared.ca_path) return true;
  // The store is built once per socket and reused by later handshakes, also when CAList or CAPath
  // change afterwards.
  if (!own_trust_) {
    NoteOwnTrust(ca_list, ca_path, shared);
    std::unique_ptr<x509_store_st, OpenSslFree> store(X509_STORE_new());
    // Only an unreadable CA file fails the handshake; the unique_ptr frees the half-built store.
    if (!store || (!ca_list.empty() && X509_STORE_load_file(store.get(), ca_list.c_str()) != 1)) {
      Debug d("SSLSocket::Connect");
      tls::LogSslFailure(d, __LINE__,
                         ("SSLSocket - unable to load the CA file " + ca_list).c_str());
      return false;
    }
    // A missing directory is no failure: the shared context treats it so.
    if (!ca_path.empty() && X509_STORE_load_path(store.get(), ca_path.c_str()) != 1)
      tls::ClearSslErrors();
    // The system's default locations are added as well; a failure there is cleared and ignored.
    if (X509_STORE_set_default_paths(store.get()) != 1) tls::ClearSslErrors();
    own_trust_ = std::move(store);
  }
  // The connection takes its own reference to the store.
  return SSL_set1_verify_cert_store(ssl, own_trust_.get()) == 1;
}

// A missing peer certificate or an unprintable expiry leaves any earlier PeerCertExpires value in
// place.
void SSLSocket::RecordPeerExpiry() {
  const X509Ptr certificate(SSL_get1_peer_certificate(ssl_.get()));
  std::string expires;
  if (GetCertEndDate(certificate.get(), expires) != nullptr)
    SetProperty("PeerCertExpires", expires.c_str());
}

// As client only the server certificate is printed; as server the subject, issuer, client
// certificate and shared ciphers.
void SSLSocket::TraceHandshake(bool server) {
  Debug d(server ? "SSLSocket::Accept" : "SSLSocket::Connect");
  if (!server) {
    d.print("Server X509 Certificate:\n%s\n", Printable(GetPeerCertificate()));
    return;
  }
  const X509Ptr certificate(SSL_get1_peer_certificate(ssl_.get()));
  if (certificate) {
    char name[1024];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name);
    d.print("subject=%s\n", name);
    X509_NAME_oneline(X509_get_issuer_name(certificate.get()), name, sizeof name);
    d.print("issuer=%s\n", name);
    d.print("Client X509 Certificate:\n%s\n", Printable(GetPeerCertificate()));
  }
  char ciphers[kSharedCipherTextSize];
  if (SSL_get_shared_ciphers(ssl_.get(), ciphers, sizeof ciphers) != nullptr)
    d.print(" shared cipher=%s\n", ciphers);
  else
    d.print("No shared ciphers.\n");
}

// A close notification is sent only after a finished handshake and only once; the errors queued by
// the unanswered shutdown are dropped.
void SSLSocket::Close() {
  SSL* ssl = ssl_.get();
  if (ssl != nullptr && IsOpen() && SSL_is_init_finished(ssl) != 0 &&
      (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
    // Without the close notification OpenSSL treats the session as broken
    // and will not resume it; the peer's answer is not waited for.
    SSL_shutdown(ssl);
    tls::ClearSslErrors();
  }
  CSocket::Close();
}

// Buffered output goes to CSocket's output handler in clear. SSL_write takes an int, so the length
// is capped at INT_MAX; any result at or below 0 becomes -1.
int SSLSocket::WriteData(unsigned int descriptor, const char* data, unsigned int length) {
  if (GetCert() == nullptr || GetBufferOutput() != 0)
    return CSocket::WriteData(descriptor, data, length);
  if (length == 0) return 0;
  Debug d("SSLSocket::WriteData");
  if (!ssl_) {
    d.logerror(kLogTag, __LINE__, "SSLSocket - no TLS connection; not sending in the clear\n");
    return -1;
  }
  tls::ClearSslErrors();
  const int written = SSL_write(ssl_.get(), data, static_cast<int>(std::min(length, 0x7fffffffu)));
  if (written > 0) return written;
  tls::LogSslFailure(d, __LINE__, "SSLSocket - TLS write failed", ssl_.get(), written);
  return -1;
}

// Reads go through TLS whenever the socket is secure, also while output is
// buffered: a plain read would take TLS records off the connection as data.
int SSLSocket::ReadData(unsigned int descriptor, char* buffer, unsigned int size) {
  if (GetCert() == nullptr) return CSocket::ReadData(descriptor, buffer, size);
  Debug d("SSLSocket::ReadData");
  if (!ssl_) {
    d.logerror(kLogTag, __LINE__, "SSLSocket - no TLS connection; not reading in the clear\n");
    return -1;
  }
  tls::ClearSslErrors();
  const int count = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min(size, 0x7fffffffu)));
  if (count > 0) return count;
  // SSL_ERROR_ZERO_RETURN means the peer sent a close notification, reported like a closed
  // connection (0); time-outs and other failures give -1.
  if (SSL_get_error(ssl_.get(), count) == SSL_ERROR_ZERO_RETURN) return 0;
  tls::LogSslFailure(d, __LINE__, "SSLSocket - TLS read failed", ssl_.get(), count);
  return -1;
}

// The new socket copies this socket's properties and makes its own TLS connection when certificate
// is non-null.
CSocket* SSLSocket::CreateSocket(unsigned int descriptor, const char* certificate) {
  return std::make_unique<SSLSocket>(descriptor, certificate, &properties_).release();
}

// Falls back to this socket's certificate, then lays the given properties over the copied ones
// unless they are this socket's own.
CSocket* SSLSocket::CreateSocket(unsigned int descriptor, const char* certificate,
                                 const SocketPropertyMap* properties) {
  CSocket* created = CreateSocket(descriptor, certificate != nullptr ? certificate : GetCert());
  if (created != nullptr && properties != nullptr && properties != &properties_)
    created->SetProperty(*properties);
  return created;
}

// "PeerCertificate", in any case, is produced on demand from the live connection rather than
// stored.
const char* SSLSocket::GetProperty(const char* name) {
  if (name != nullptr && corvane::EqualsNoCase(name, "PeerCertificate") && IsSecure())
    return GetPeerCertificate();
  return CSocket::GetProperty(name);
}

// Returns PEM text owned by the socket, valid until the next call; null without a connection, a
// peer certificate or a successful conversion.
const char* SSLSocket::GetPeerCertificate() {
  Debug d("SSLSocket::GetPeerCertificate");
  peer_certificate_.clear();
  const X509Ptr certificate(ssl_ ? SSL_get1_peer_certificate(ssl_.get()) : nullptr);
  if (!certificate) {
    d.print("GetPeerCertificate - peer certificate is not available.\n");
    return nullptr;
  }
  const BioPtr text(BIO_new(BIO_s_mem()));
  if (!text || PEM_write_bio_X509(text.get(), certificate.get()) != 1) {
    d.print("unable to convert X509 certificate to PEM encoding\n");
    tls::ClearSslErrors();
    return nullptr;
  }
  peer_certificate_ = MemoryText(text.get());
  return peer_certificate_.empty() ? nullptr : peer_certificate_.c_str();
}

// Writes the notAfter time in ASN1_TIME_print's text form into out and returns out's text; null
// with out empty on failure.
const char* SSLSocket::GetCertEndDate(x509_st* certificate, std::string& out) {
  out.clear();
  if (certificate == nullptr) return nullptr;
  const BioPtr text(BIO_new(BIO_s_mem()));
  if (!text || ASN1_TIME_print(text.get(), X509_get0_notAfter(certificate)) != 1) {
    tls::ClearSslErrors();
    return nullptr;
  }
  out = MemoryText(text.get());
  return out.c_str();
}

// Drops the current session from the shared server-side cache; the client session kept in
// saved_session_ is not affected.
void SSLSocket::RemoveSession() {
  if (!IsSecure() || !ssl_) return;
  if (SSL_SESSION* session = SSL_get_session(ssl_.get()); session != nullptr)
    SSL_CTX_remove_session(tls::SharedContext(), session);
}

// Passing the current time makes OpenSSL drop every cached session that has expired by now.
void SSLSocket::FlushSession() {
  if (IsSecure())
    SSL_CTX_flush_sessions(tls::SharedContext(), static_cast<long>(std::time(nullptr)));
}

// SSL_copy_session_id copies from this socket to other, so other takes this socket's session.
void SSLSocket::CopySession(SSLSocket& other) {
  if (IsSecure() && ssl_ && other.ssl_) SSL_copy_session_id(other.ssl_.get(), ssl_.get());
}

// Prints the shared context's counters to the debug log; they cover all sockets using that
// context.
void SSLSocket::PrintStatus(FILE* /*file*/) {
  if (!IsSecure()) return;
  SSL_CTX* context = tls::SharedContext();
  Debug d("SSLSocket::PrintStatus");
  d.print("%4ld client connects (SSL_connect())\n", SSL_CTX_sess_connect(context));
  d.print("%4ld client connects that finished\n", SSL_CTX_sess_connect_good(context));
  d.print("%4ld server connects (SSL_accept())\n", SSL_CTX_sess_accept(context));
  d.print("%4ld server connects that finished\n", SSL_CTX_sess_accept_good(context));
  d.print("%4ld session cache hits\n", SSL_CTX_sess_hits(context));
  d.print("%4ld session cache misses\n", SSL_CTX_sess_misses(context));
  d.print("%4ld session cache timeouts\n", SSL_CTX_sess_timeouts(context));
}

// Returns 0 when the file cannot be read or exceeds INT_MAX bytes; otherwise the header's result
// when below 1, else the content's result. Header lines end with LF only.
long SSLSocket::SendCertificate(const char* path, bool ca) {
  unsigned long size = 0;
  const std::unique_ptr<char[]> content(ReadWholeFile(path, &size));
  if (!content || size > static_cast<unsigned long>(INT_MAX)) {
    Debug d("SSLSocket::SendCertificate");
    d.print("SendCertificate - cannot send certificate file %s\n", Printable(path));
    return 0;
  }
  std::string header = std::string("HTTP/1.1 200 OK\nServer: ") + kServerName;
  header += ca ? "\nContent-Type: application/x-x509-ca-cert\n\n"
               : "\nContent-Type: application/x-x509-user-cert\n\n";
  const int sent = Write(header.data(), static_cast<unsigned int>(header.size()));
  if (sent < 1) return sent;
  return Write(content.get(), static_cast<unsigned int>(size));
}

bool SSLSocket::ProcessSPKAC(const char* name) {
  Debug d("SSLSocket::ProcessSPKAC");
  // The name becomes both an openssl argument and part of the output path, so it is checked first.
  if (!IsPlainFileName(name)) {
    d.logerror(kLogTag, __LINE__, "SSLSocket::ProcessSPKAC - refused request file name \"%s\"\n",
               Printable(name));
    return false;
  }
  std::string home = tls::HomeDir();
  if (home.empty()) home = tls::DefaultHomeDir();
  // For name "req1" the certificate is written to "<home>/certs/req1.tmp" and then sent back.
  const std::string output = home + "/certs/" + name + ".tmp";
  // -batch: openssl ca would otherwise ask on standard input whether to sign.
  const std::vector<std::string> command = {
      "openssl", "ca", "-batch", "-config", home + "/ca/portico.conf",
      "-spkac",  name, "-out",   output};
  std::string error;
  const int status = tls::RunProgram(command, kSigningTimeoutMs, &error);
  if (status != 0) {
    // A positive status is the program's exit status; a negative one keeps the message RunProgram
    // wrote into error.
    if (status > 0) error = "openssl ca ended with status " + std::to_string(status);
    d.logerror(kLogTag, __LINE__, "SSLSocket::ProcessSPKAC - signing %s with %s failed: %s\n", name,
               command[4].c_str(), error.c_str());
    return false;
  }
  return SendCertificate(output.c_str(), false) > 0;
}

// Both accessors give null while no TLS connection exists, as on a socket made without a
// certificate.
SSL_CTX* SSLSocket::GetCTX() { return ssl_ ? SSL_get_SSL_CTX(ssl_.get()) : nullptr; }

SSL* SSLSocket::GetSSL() { return ssl_.get(); }
