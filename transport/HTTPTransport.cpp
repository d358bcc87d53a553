// HTTPTransport: HTTP(S) through the client, with SOAP defaults and https-only certificates.
#include "transport/HTTPTransport.h"

#include <strings.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "common/NoCase.h"
#include "sealvault/Debug.h"
#include "wirelane/http/NetClient.h"

HTTPTransport::HTTPTransport(const char* user, const char* password, const char* extra)
    : user_(user != nullptr ? user : ""), password_(password != nullptr ? password : "") {
  // The client gets the caller's user and password as given, which may be null, while the members
  // keep them with null turned into empty.
  client_ = std::make_unique<NetClient>(user, password, extra, certificate_file_.c_str(), nullptr);
}

HTTPTransport::~HTTPTransport() = default;

void HTTPTransport::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  // The certificate file is kept for Send rather than passed on as a header.
  if (corvane::EqualsNoCase(name, "CertFile")) {
    certificate_file_ = value;
    return;
  }
  // Same quoting rule as PrepareHeader: only an unquoted SOAPAction value is wrapped.
  if (!corvane::EqualsNoCase(name, "SOAPAction") || value[0] == '"') {
    client_->AddHeader(name, value);
    return;
  }
  client_->AddHeader("SOAPAction", (std::string("\"") + value + "\"").c_str());
}

const char* HTTPTransport::Send(const char* url, const char* method, const char* body,
                                unsigned long* length, const char* certificate) {
  Debug debug("HTTPTransport::Send");
  const char* address = url != nullptr && *url != '\0' ? url : default_address_.c_str();
  unsigned long ignored = 0;
  // With a null length, writes go to a local, so the code below needs no null checks.
  if (length == nullptr) length = &ignored;
  try {
    if (client_->GetRequestHeader("Content-Type") == nullptr)
      client_->AddHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    // Only the url argument is tested, so an empty url that falls back to the default address
    // never sets a certificate.
    if (url != nullptr && strncasecmp(url, "https:", 6) == 0) {
      const std::string chosen = certificate != nullptr ? certificate : certificate_file_;
      // An empty certificate argument falls back to the kept file. For example, certificate ""
      // with CertFile "a.pem" uses "a.pem".
      if (!chosen.empty())
        client_->SetCertFile(chosen.c_str());
      else if (!certificate_file_.empty())
        client_->SetCertFile(certificate_file_.c_str());
    }
    if (body != nullptr) client_->Write(body, static_cast<int>(*length));
    // Without a method, POST is used; a result of 0 or less is treated as a failure.
    if (client_->SendRequest(method != nullptr ? method : "POST", address) <= 0) {
      *length = 0;
      return nullptr;
    }
    // A reply in parts (multipart or DIME) is answered by its first part,
    // with that part's own length: the whole body's length would send the
    // caller reading past the part.
    unsigned long part_length = 0;
    if (const unsigned char* first_part = client_->GetAttachment(0, part_length)) {
      *length = part_length;
      return reinterpret_cast<const char*>(first_part);
    }
    *length = static_cast<unsigned long>(client_->GetContentLength());
    const NetInput* reply = client_->GetResponse();
    if (reply != nullptr && reply->BodyWentToSink()) return "";
    return client_->GetContent();
  } catch (const std::exception&) {
    debug.logerror("HTTPTransport", 123, "Exception while sending request to %s\n", address);
    *length = 0;
    return nullptr;
  }
}

void HTTPTransport::Clear() { client_->Clear(); }

void HTTPTransport::SetBodyTarget(BodyTarget chooser) { client_->SetBodyTarget(std::move(chooser)); }

void HTTPTransport::SetProxy(const char* host, short port, const char* user, const char* password) {
  // The port travels as 16 bits; read as signed, every port above 32767
  // (most ephemeral ports) would turn negative and be dropped.
  client_->SetProxy(host, static_cast<unsigned short>(port), user, password);
}

const char* HTTPTransport::GetHeader(const char* name) { return client_->Get(name); }

void HTTPTransport::SetProperty(const char* name, const char* value) {
  if (name != nullptr && value != nullptr && corvane::EqualsNoCase(name, "Timeout")) {
    // strtoul reads a decimal number: "30" gives 30, and text with no leading digits gives 0.
    client_->SetTimeout(std::strtoul(value, nullptr, 10));
    return;
  }
  // Every other property, including a null name or value, goes to the client unchanged.
  client_->SetProperty(name, value);
}

const char* HTTPTransport::GetProperty(const char* name) { return client_->GetProperty(name); }

bool HTTPTransport::AddAttachment(const char* path, const char* id, const char* type,
                                  const char* container) {
  return client_->AddAttachment(path, id, type, container);
}

// Both lookups, by index and by name, hand the client's buffer and size straight through.
unsigned char* HTTPTransport::GetAttachment(int index, unsigned long& size) {
  return client_->GetAttachment(index, size);
}

unsigned char* HTTPTransport::GetAttachment(const char* name, unsigned long& size) {
  return client_->GetAttachment(name, size);
}

const char* HTTPTransport::GetAttachmentProperty(int index, const char* property) {
  return client_->GetAttachmentProperty(index, property);
}

const char* HTTPTransport::GetAttachmentProperty(const char* name, const char* property) {
  return client_->GetAttachmentProperty(name, property);
}
