// The SOAP connector object and its request and reply streams, registered in the class table.
#include "platform/SoapConnector.h"

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/CertificateStore.h"
#include "platform/ComClasses.h"
#include "platform/HttpRequest.h"

namespace corvane::platform {

namespace {

constexpr const char* kAgent = "Corvane SOAP Connector/1.0";
constexpr const char* kUnknownId = "{00000000-0000-0000-C000-000000000046}";
constexpr const char* kDispatchId = "{00020400-0000-0000-C000-000000000046}";
constexpr long kDefaultTimeoutMs = 30000;
// The step by which the reply buffer grows before each Read of the layer.
constexpr size_t kReadPiece = 64 * 1024;

// Reference counting shared by the objects here.
template <class Interface>
class Counted : public Interface {
 public:
  // The count is atomic, so references may be added and released from several threads.
  unsigned long AddRef() override { return ++references_; }
  // The count starts at 1 for the creator; the release that brings it to 0 deletes the object.
  unsigned long Release() override {
    const unsigned long left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;
  // Compares iid with each of the count ids, ignoring letter case; a null iid matches none. A
  // match adds a reference, which the caller must release.
  bool Offer(const char* iid, const char* const* ids, size_t count, void** object) {
    for (size_t i = 0; i < count; ++i) {
      if (iid != nullptr && ::strcasecmp(iid, ids[i]) == 0) {
        AddRef();
        *object = static_cast<Interface*>(this);
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<unsigned long> references_{1};
};

// A stream over bytes the connector keeps: the request is appended to, the
// reply read from its start.
class ByteStream final : public Counted<ISequentialStream> {
 public:
  // The connector holds the same string. After Reset the connector points at a new string, while
  // this stream keeps the old one alive.
  ByteStream(std::shared_ptr<std::string> bytes, bool writable)
      : bytes_(std::move(bytes)), writable_(writable) {}

  HRESULT QueryInterface(const char* iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const char* const ids[] = {kISequentialStreamId, kUnknownId};
    return Offer(iid, ids, 2, object) ? S_OK : E_NOINTERFACE;
  }

  // Copies from position_ onward and advances it. With 10 bytes, position 8 and size 5, it copies
  // 2; later calls copy 0 and still return S_OK, so *read == 0 marks the end.
  HRESULT Read(void* buffer, unsigned long size, unsigned long* read) override {
    if (read != nullptr) *read = 0;
    if (writable_) return E_NOTIMPL;
    if (buffer == nullptr && size > 0) return E_POINTER;
    const size_t count = std::min<size_t>(size, bytes_->size() - position_);
    if (count > 0) std::memcpy(buffer, bytes_->data() + position_, count);
    position_ += count;
    if (read != nullptr) *read = static_cast<unsigned long>(count);
    return S_OK;
  }

  // Appends at the end whatever has been written before. Only streams made with writable true
  // accept writes.
  HRESULT Write(const void* data, unsigned long size, unsigned long* written) override {
    if (written != nullptr) *written = 0;
    if (!writable_) return E_NOTIMPL;
    if (data == nullptr && size > 0) return E_POINTER;
    if (size > 0) bytes_->append(static_cast<const char*>(data), size);
    if (written != nullptr) *written = size;
    return S_OK;
  }

 private:
  std::shared_ptr<std::string> bytes_;
  bool writable_;
  size_t position_ = 0;
};

// The text of a VT_BSTR variant (VT_EMPTY: empty); false for other types or
// texts that could split a header line.
bool TextOf(const VARIANT& value, std::string* text) {
  if (value.vt == VT_EMPTY) {
    text->clear();
    return true;
  }
  if (value.vt != VT_BSTR) return false;
  *text = Utf8FromBstr(value.bstrVal);
  return text->find_first_of("\r\n") == std::string::npos;
}

// A number from VT_I2, VT_I4 or VT_BOOL, or from a VT_BSTR of decimal digits.
bool NumberOf(const VARIANT& value, long* number) {
  switch (value.vt) {
    case VT_I2:
      *number = value.iVal;
      return true;
    case VT_I4:
      *number = value.lVal;
      return true;
    case VT_BOOL:
      *number = value.boolVal != VARIANT_FALSE ? 1 : 0;
      return true;
    case VT_BSTR: {
      const std::string text = Utf8FromBstr(value.bstrVal);
      // At most 9 digits, so std::stol never overflows: 999999999 fits in 32 bits.
      if (text.empty() || text.size() > 9 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return false;
      *number = std::stol(text);
      return true;
    }
    default:
      return false;
  }
}

class SoapConnectorObject final : public Counted<ISoapConnector> {
 public:
  // The one HTTP layer object this connector uses for every message until it is destroyed.
  SoapConnectorObject() : http_(MakeHttpRequest()) {}

  HRESULT QueryInterface(const char* iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    const char* const ids[] = {kISoapConnectorId, kUnknownId, kDispatchId};
    return Offer(iid, ids, 3, object) ? S_OK : E_NOINTERFACE;
  }
  // No type information is offered, and late-bound calls are refused with E_NOTIMPL; only the
  // direct methods work.
  HRESULT GetTypeInfoCount(unsigned int* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(unsigned int, unsigned long, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const char*, OLECHAR**, unsigned int, unsigned long, long*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(long, const char*, unsigned long, unsigned short, void*, void*, void*,
                 unsigned int*) override {
    return E_NOTIMPL;
  }

  // Each call makes a new stream on the current request buffer, holding one reference for the
  // caller; its writes append to the message EndMessage sends.
  HRESULT get_InputStream(ISequentialStream** stream) override {
    if (stream == nullptr) return E_POINTER;
    *stream = new (std::nothrow) ByteStream(request_, true);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Each new stream reads the reply from its first byte.
  HRESULT get_OutputStream(ISequentialStream** stream) override {
    if (stream == nullptr) return E_POINTER;
    *stream = new (std::nothrow) ByteStream(reply_, false);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Names are matched without letter case. An unknown name leaves its text in error_ for
  // GetErrorText.
  HRESULT get_Property(BSTR name, VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    const std::string key = Utf8FromBstr(name);
    if (Is(key, "UseSSL")) return VariantFromBool(useSsl_, value);
    if (Is(key, "ProxyPort")) return VariantFromInt(proxyPort_, value);
    // Every value put_Property accepts fits in 32 bits: a VT_I2, a VT_I4 or at most 9 digits.
    if (Is(key, "Timeout")) return VariantFromInt(static_cast<std::int32_t>(timeoutMs_), value);
    if (std::string* text = TextProperty(key)) return VariantFromUtf8(*text, value);
    return Failure(kSoapUnknownProperty, "unknown connector property " + key);
  }

  HRESULT put_Property(BSTR name, VARIANT value) override {
    const std::string key = Utf8FromBstr(name);
    long number = 0;
    if (Is(key, "UseSSL")) {
      if (!NumberOf(value, &number)) return Failure(E_INVALIDARG, "UseSSL takes a boolean");
      useSsl_ = number != 0;
      return S_OK;
    }
    if (Is(key, "ProxyPort")) {
      if (!NumberOf(value, &number)) return Failure(E_INVALIDARG, "ProxyPort takes a number");
      // Ports above 32767 arrive as negative 16-bit numbers; the port is the
      // same 16 bits read without sign.
      proxyPort_ = static_cast<std::uint16_t>(number);
      return S_OK;
    }
    if (Is(key, "Timeout")) {
      // 0 is accepted and handed to the layer as is.
      if (!NumberOf(value, &number) || number < 0)
        return Failure(E_INVALIDARG, "Timeout takes milliseconds");
      timeoutMs_ = number;
      return S_OK;
    }
    std::string* text = TextProperty(key);
    if (text == nullptr) return Failure(kSoapUnknownProperty, "unknown connector property " + key);
    std::string given;
    // A refused value leaves the property's earlier text in place.
    if (!TextOf(value, &given)) return Failure(E_INVALIDARG, key + " takes a text of one line");
    *text = given;
    return S_OK;
  }

  HRESULT Connect() override {
    const bool http = ::strncasecmp(endPoint_.c_str(), "http://", 7) == 0;
    const bool https = ::strncasecmp(endPoint_.c_str(), "https://", 8) == 0;
    const size_t host = https ? 8 : 7;
    if ((!http && !https) || endPoint_.size() <= host || endPoint_[host] == '/' ||
        endPoint_[host] == ':' || endPoint_.find_first_of(" \t") != std::string::npos) {
      connected_ = false;
      return Failure(kSoapBadEndPoint, "no usable end point: \"" + endPoint_ + "\"");
    }
    connected_ = true;
    return S_OK;
  }

  HRESULT BeginMessageWSDL() override { return E_NOTIMPL; }

  // Drops both buffers; settings and the connected state stay.
  HRESULT BeginMessage() override {
    Reset();
    return S_OK;
  }

  // The reply is cleared first, so a failed message leaves it empty. An empty SoapAction is sent
  // as two quote marks; any other value is sent as given.
  HRESULT EndMessage() override {
    if (!connected_) return Failure(kSoapBadEndPoint, "EndMessage without Connect");
    reply_->clear();
    // prepared_ holds the connector's own code (a missing certificate); otherwise the layer's
    // error is reported.
    if (!Prepare()) return Failed(prepared_) ? prepared_ : LayerFailure();
    const std::string lines = "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: " +
                              (soapAction_.empty() ? std::string("\"\"") : soapAction_) + "\r\n";
    if (!http_->OpenUrl("POST", Target()) || !http_->AddHeaders(lines) ||
        !http_->Send(request_->data(), request_->size(), request_->size()) ||
        !http_->ReceiveResponse()) {
      return LayerFailure();
    }
    // Each round grows the buffer by 64 KiB, reads into the new tail and shrinks back to the bytes
    // received. For example, with 1000 bytes held and 500 got, the buffer goes to 66536 and then
    // back to 1500. 0 ends the reply; a negative result drops the whole reply.
    for (;;) {
      const size_t had = reply_->size();
      reply_->resize(had + kReadPiece);
      const long got = http_->Read(reply_->data() + had, kReadPiece);
      reply_->resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got == 0) break;
      if (got < 0) {
        reply_->clear();
        return LayerFailure();
      }
    }
    // Only status 500 is reported as a fault, and the reply is kept for reading. Any other status,
    // 404 included, gives S_OK.
    return http_->StatusCode() == 500 ? kSoapServerFault : S_OK;
  }

  HRESULT Reset() override {
    // Streams handed out keep the bytes they had; new ones see fresh buffers.
    request_ = std::make_shared<std::string>();
    reply_ = std::make_shared<std::string>();
    return S_OK;
  }

  // A null text is fine when there is no error; with error text, null means the copy could not be
  // allocated.
  HRESULT GetErrorText(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = BstrFromUtf8(error_);
    return *text != nullptr || error_.empty() ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Private, so only Release can destroy the connector.
  ~SoapConnectorObject() override { http_->Close(); }

  static bool Is(const std::string& key, const char* name) {
    return ::strcasecmp(key.c_str(), name) == 0;
  }

  // Shared by get_Property and put_Property, so both accept the same text names.
  std::string* TextProperty(const std::string& key) {
    if (Is(key, "EndPointURL")) return &endPoint_;
    if (Is(key, "SoapAction")) return &soapAction_;
    if (Is(key, "SSLClientCertificateName")) return &certificateName_;
    if (Is(key, "ProxyServer")) return &proxyServer_;
    if (Is(key, "ProxyUser")) return &proxyUser_;
    if (Is(key, "ProxyPassword")) return &proxyPassword_;
    if (Is(key, "AuthUser")) return &authUser_;
    if (Is(key, "AuthPassword")) return &authPassword_;
    return nullptr;
  }

  // The end point, on https when UseSSL asks for TLS.
  std::string Target() const {
    if (useSsl_ && ::strncasecmp(endPoint_.c_str(), "http://", 7) == 0)
      return "https://" + endPoint_.substr(7);
    return endPoint_;
  }

  // Records the text and returns code unchanged, so callers can report both in one return.
  HRESULT Failure(HRESULT code, std::string text) {
    error_ = std::move(text);
    return code;
  }

  HRESULT LayerFailure() { return Failure(kSoapConnectionFailed, http_->LastError()); }

  // Gives the layer the connector's settings; false with prepared_ set to a
  // result of our own, or with the layer's error.
  bool Prepare() {
    prepared_ = S_OK;
    if (!sessionOpen_) {
      if (!http_->Open(kAgent)) return false;
      sessionOpen_ = true;
    }
    HttpRequest::Timeouts timeouts;
    timeouts.sendMs = timeouts.receiveMs = timeoutMs_;
    if (!http_->SetTimeouts(timeouts)) return false;
    CertificateFiles certificate;
    if (!certificateName_.empty()) {
      const std::optional<CertificateFiles> files = CertificateStore::Resolve(certificateName_);
      if (!files) {
        prepared_ =
            Failure(kSoapCertificateNotFound, "no client certificate \"" + certificateName_ + "\"");
        return false;
      }
      certificate = *files;
    }
    // With no certificate name, the default-constructed CertificateFiles are passed.
    http_->SetClientCertificate(certificate.certificate, certificate.key);
    bool proxied = true;
    if (proxyServer_.empty()) {
      proxied = http_->SetProxy(HttpRequest::ProxyMode::kEnvironment);
    } else {
      // The port is added only when set: "proxy.local" with 8080 gives "proxy.local:8080".
      const std::string server =
          proxyPort_ != 0 ? proxyServer_ + ":" + std::to_string(proxyPort_) : proxyServer_;
      proxied = http_->SetProxy(HttpRequest::ProxyMode::kNamed, server);
    }
    if (!proxied) return false;
    http_->SetCredentials(HttpRequest::AuthTarget::kServer, authUser_, authPassword_);
    http_->SetCredentials(HttpRequest::AuthTarget::kProxy, proxyUser_, proxyPassword_);
    // A limit of 0 keeps redirect responses from being followed.
    http_->SetRedirectLimit(0);
    return true;
  }

  std::unique_ptr<HttpRequest> http_;
  bool sessionOpen_ = false;
  bool connected_ = false;
  HRESULT prepared_ = S_OK;
  std::string endPoint_;
  std::string soapAction_;
  bool useSsl_ = false;
  std::string certificateName_;
  std::string proxyServer_;
  long proxyPort_ = 0;
  std::string proxyUser_;
  std::string proxyPassword_;
  std::string authUser_;
  std::string authPassword_;
  long timeoutMs_ = kDefaultTimeoutMs;
  std::shared_ptr<std::string> request_ = std::make_shared<std::string>();
  std::shared_ptr<std::string> reply_ = std::make_shared<std::string>();
  std::string error_;
};

// Returns null when allocation fails. The cast makes the pointer point at the ISoapConnector part
// of the object.
void* MakeSoapConnector() {
  return static_cast<ISoapConnector*>(new (std::nothrow) SoapConnectorObject());
}

}  // namespace

// std::call_once registers the class once, even when several threads call at the same time.
void RegisterSoapConnectorClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterComClass(kSoapConnectorProgId, kSoapConnectorClassId, &MakeSoapConnector);
  });
}

}  // namespace corvane::platform
