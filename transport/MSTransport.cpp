// MSTransport: end point, SSL and proxy properties, the request stream in and the reply stream out.
#include "transport/MSTransport.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

#include "platform/ComClasses.h"
#include "platform/ComVariant.h"
#include "platform/SoapConnector.h"
#include "sealvault/Debug.h"
#include "transport/CarriedHeaderInternal.h"

namespace {

using corvane::platform::ISequentialStream;
using corvane::platform::ISoapConnector;
using corvane::platform::OwnedBstr;
using corvane::platform::Variant;

// Size of each read from the reply stream; a reply of 5000 bytes takes three reads (2048, 2048,
// 904) and a fourth that returns 0 and ends the loop.
constexpr unsigned long kReadChunk = 2048;

// Releases a stream when the operation that took it ends.
struct StreamHolder {
  // Filled through &stream by get_InputStream or get_OutputStream; it stays null when that call
  // fails, so the destructor then releases nothing.
  ISequentialStream* stream = nullptr;
  ~StreamHolder() {
    if (stream != nullptr) stream->Release();
  }
};

// The connector's text for its last failure, or "".
std::string ConnectorError(ISoapConnector* connector) {
  OwnedBstr text;
  // The connector's own error text converted to UTF-8; a failing GetErrorText gives an empty text,
  // which callers treat as having no detail.
  return Succeeded(connector->GetErrorText(text.out())) ? text.Utf8() : std::string();
}

// Sets a property from a filled variant; a refusal is logged.
HRESULT Put(ISoapConnector* connector, const char* name, Variant& value) {
  // The temporary BSTR made from name lives until the end of this statement, so it stays valid for
  // the whole call.
  const HRESULT result = connector->put_Property(OwnedBstr(name).get(), *value);
  if (Failed(result)) {
    Debug("MSTransport::SetProperty")
        .logerror("MSTransport", __LINE__, "MSTransport - connector property %s refused: %s. %x\n",
                  name, ConnectorError(connector).c_str(), static_cast<unsigned>(result));
  }
  // The result is handed back, but the callers in this file carry on after a refusal, so the log
  // is its only trace.
  return result;
}

HRESULT PutText(ISoapConnector* connector, const char* name, const char* text) {
  Variant value;
  corvane::platform::VariantFromUtf8(text, value.get());
  return Put(connector, name, value);
}

HRESULT PutBool(ISoapConnector* connector, const char* name, bool flag) {
  Variant value;
  corvane::platform::VariantFromBool(flag, value.get());
  return Put(connector, name, value);
}

}  // namespace

// The class is registered before it is created so CreateComObject can find it by id; when creation
// fails connector_ stays null, and Send, AddHeader and SetProxy each check for that.
MSTransport::MSTransport() {
  corvane::platform::RegisterSoapConnectorClass();
  void* object = nullptr;
  if (Succeeded(
          corvane::platform::CreateComObject(corvane::platform::kSoapConnectorClassId, &object))) {
    connector_ = static_cast<ISoapConnector*>(object);
  }
}

MSTransport::~MSTransport() {
  if (connector_ != nullptr) connector_->Release();
}

const char* MSTransport::Send(const char* url, const char* /*method*/, const char* body,
                              unsigned long* length, const char* certificate) {
  // The reply is read only after the request went out; a failure in either step returns null and
  // leaves *length as it was.
  try {
    if (Failed(SendMessage(certificate, url, body, length != nullptr ? *length : 0)) ||
        Failed(ReceiveMessage())) {
      return nullptr;
    }
  } catch (const std::exception& error) {
    // Only running out of memory raises here; the reply is then incomplete.
    Debug("MSTransport::Send")
        .logerror("MSTransport", __LINE__, "MSTransport::Send - %s while sending to %s\n",
                  error.what(), url != nullptr ? url : "");
    // A partly read reply is dropped, so reply_ never holds a cut-short body after a failed Send.
    reply_.clear();
    return nullptr;
  }
  // The size comes from the string, so a zero-byte reply or embedded NULs are counted exactly.
  if (length != nullptr) *length = reply_.size();
  return reply_.c_str();
}

int MSTransport::SendMessage(const char* certificate, const char* url, const char* body,
                             unsigned long length) {
  Debug debug("MSTransport::SendMessage");
  // A null body carries nothing, whatever length says.
  if (body == nullptr) length = 0;
  // %.*s needs an int precision, so length is clamped to INT_MAX; a body longer than that traces
  // only its first INT_MAX bytes.
  debug.tracing("Sending Message:\n%.*s\n",
                static_cast<int>(std::min<unsigned long>(length, INT_MAX)),
                body != nullptr ? body : "");
  if (connector_ == nullptr) {
    debug.logerror("MSTransport", 88,
                   "MSTransport::SendMessage - MS Connector is not created, please make sure the "
                   "connector is installed.\n");
    return E_FAIL;
  }
  const char* address = url != nullptr ? url : "";
  // Set on every send: left over from an https send, it would put TLS under
  // a later http one.
  const bool secure = transportinternal::IsHttpsAddress(address);
  PutBool(connector_, "UseSSL", secure);
  // The client certificate is given only for https addresses; a null certificate leaves the
  // connector's earlier setting untouched.
  if (secure && certificate != nullptr)
    PutText(connector_, "SSLClientCertificateName", certificate);
  PutText(connector_, "EndPointURL", address);
  HRESULT result = connector_->Connect();
  if (Failed(result)) {
    debug.logerror("MSTransport", 124,
                   "MSTransport::SendMessage - Error connecting to end point: %s. %x\n", address,
                   static_cast<unsigned>(result));
    return result;
  }
  connector_->BeginMessage();
  StreamHolder request;
  result = connector_->get_InputStream(&request.stream);
  // An empty body writes nothing but still goes through EndMessage, so a zero-length request is
  // still sent.
  if (Succeeded(result) && length > 0) {
    unsigned long written = 0;
    result = request.stream->Write(body, length, &written);
  }
  if (Succeeded(result)) result = connector_->EndMessage();
  // A SOAP server fault counts as sent: the fault message is the reply, and ReceiveMessage must
  // still read it.
  if (Succeeded(result) || result == corvane::platform::kSoapServerFault) {
    debug.tracing("Request sent successfully\n");
    return S_OK;
  }
  debug.logerror("MSTransport", 120,
                 "MSTransport::SendMessage - Error sending SOAP request to %s. %x\n", address,
                 static_cast<unsigned>(result));
  const std::string detail = ConnectorError(connector_);
  if (!detail.empty())
    debug.logerror("MSTransport", 120, "MSTransport::SendMessage - %s\n", detail.c_str());
  return result;
}

int MSTransport::ReceiveMessage() {
  Debug debug("MSTransport::ReceiveMessage");
  if (connector_ == nullptr) {
    debug.logerror("MSTransport", 181,
                   "MSTransport::ReceiveMessage - MS Connector is not created, please make sure "
                   "the connector is installed.\n");
    return E_FAIL;
  }
  // Emptied first so the reply never carries bytes from an earlier Send.
  reply_.clear();
  StreamHolder stream;
  HRESULT result = connector_->get_OutputStream(&stream.stream);
  char chunk[kReadChunk];
  // A failed get_OutputStream skips the loop and is returned as the failure.
  while (Succeeded(result)) {
    unsigned long read = 0;
    result = stream.stream->Read(chunk, sizeof chunk, &read);
    // A successful read of 0 bytes marks the end of the stream; a failing read also ends it and is
    // returned, and Send then gives null even though reply_ holds the bytes read so far.
    if (Failed(result) || read == 0) break;
    // Every byte counts: a reply may hold zero bytes.
    reply_.append(chunk, read);
  }
  if (Failed(result)) {
    debug.logerror("MSTransport", 178,
                   "MSTransport::ReceiveMessage - Error receiving response message. %x\n",
                   static_cast<unsigned>(result));
  } else {
    debug.tracing("Received response:\n%s\n", reply_.c_str());
  }
  return result;
}

void MSTransport::AddHeader(const char* name, const char* value) {
  if (connector_ == nullptr || name == nullptr || value == nullptr) return;
  // Checked before PrepareHeader so a name or value with a line break never reaches the connector.
  if (!transportinternal::IsSafeHeader(name, value)) {
    Debug("MSTransport::AddHeader")
        .logerror("MSTransport", __LINE__,
                  "MSTransport::AddHeader - header %s refused: empty name or a line break\n", name);
    return;
  }
  const transportinternal::CarriedHeader header = transportinternal::PrepareHeader(name, value);
  PutText(connector_, header.name.c_str(), header.value.c_str());
}

void MSTransport::Clear() { reply_.clear(); }

// The settings go straight to the connector and stay in place for every later send.
void MSTransport::SetProxy(const char* host, short port, const char* user, const char* password) {
  if (connector_ == nullptr) return;
  PutText(connector_, "ProxyServer", host != nullptr ? host : "");
  Variant number;
  // The connector reads the 16 bits without sign: 65535 arrives as -1.
  corvane::platform::VariantFromInt(static_cast<std::uint16_t>(port), number.get());
  Put(connector_, "ProxyPort", number);
  // The password is set only together with a user; a null user leaves both proxy credentials as
  // they were.
  if (user != nullptr) {
    PutText(connector_, "ProxyUser", user);
    if (password != nullptr) PutText(connector_, "ProxyPassword", password);
  }
}
