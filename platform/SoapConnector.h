// Our SOAP connector: posts a SOAP request over the platform HTTP request layer and streams the
// reply.
#pragma once

#include "platform/ComUnknown.h"
#include "platform/ComVariant.h"

namespace corvane::platform {

inline constexpr const char* kSoapConnectorProgId = "MSSOAP.HttpConnector30";
inline constexpr const char* kSoapConnectorClassId = "{6205B8C9-75FF-4623-A50A-88E1F14EAFF2}";
inline constexpr const char* kISoapConnectorId = "{09BC1FF4-5711-4B93-B01D-DDD826EBD353}";
inline constexpr const char* kISequentialStreamId = "{0C733A30-2A1C-11CE-ADE5-00AA0044773D}";

// The result of EndMessage when the server answered 500: a SOAP fault, whose
// body is still the reply to read.
inline constexpr HRESULT kSoapServerFault = static_cast<HRESULT>(0x800A13BAu);
// Further results: a property name the connector does not know, a missing or
// unusable end point, a client certificate name that leads to nothing, and
// a failed exchange (the layer's text in GetErrorText).
inline constexpr HRESULT kSoapUnknownProperty = static_cast<HRESULT>(0x800A1390u);
inline constexpr HRESULT kSoapBadEndPoint = static_cast<HRESULT>(0x800A1391u);
inline constexpr HRESULT kSoapCertificateNotFound = static_cast<HRESULT>(0x80092004u);
inline constexpr HRESULT kSoapConnectionFailed = static_cast<HRESULT>(0x800A1392u);

// A byte stream of the connector: the request is written into one, the reply
// read from another. Slots 3 and 4 as the platform's sequential stream.
class ISequentialStream : public IUnknown {
 public:
  // Reads up to size bytes into buffer; *read (may be null) gets the count,
  // 0 at the end. S_OK, or E_NOTIMPL on a stream that is only written.
  virtual HRESULT Read(void* buffer, unsigned long size, unsigned long* read) = 0;
  // Appends size bytes of data (all of them); *written (may be null) gets the
  // count. E_NOTIMPL on a stream that is only read.
  virtual HRESULT Write(const void* data, unsigned long size, unsigned long* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

// The connector, in the slot order of the published interface. Properties
// (names without regard to case):
//   "EndPointURL"   text, the http:// or https:// address posted to
//   "SoapAction"    text, sent as the "SOAPAction" header as it stands
//                   (an empty one is sent as "")
//   "UseSSL"        boolean: TLS to the end point even for an http:// address
//   "SSLClientCertificateName"  text, a name in the certificate folder
//                   (platform/CertificateStore.h); "" for none
//   "ProxyServer", "ProxyPort" (0-65535, read as unsigned 16-bit),
//   "ProxyUser", "ProxyPassword", "AuthUser", "AuthPassword"  texts
//   "Timeout"       milliseconds for each wait (0: no limit; 30000 default)
// Credentials are answered only when challenged (Basic or Digest). Redirects
// are not followed: a 3xx is the reply. One thread uses a connector at a time.
class ISoapConnector : public IDispatch {
 public:
  // Slot 7. A new reference to the stream the request is written into
  // (after BeginMessage); the caller releases it.
  virtual HRESULT get_InputStream(ISequentialStream** stream) = 0;
  // Slot 8. A new reference to the stream the reply is read from (after
  // EndMessage), from its start.
  virtual HRESULT get_OutputStream(ISequentialStream** stream) = 0;
  // Slot 9. A property's value: VT_BSTR, VT_BOOL or VT_I4.
  virtual HRESULT get_Property(BSTR name, VARIANT* value) = 0;
  // Slot 10. Sets a property; kSoapUnknownProperty for a name not listed,
  // E_INVALIDARG for a value of the wrong type or a text with CR or LF.
  virtual HRESULT put_Property(BSTR name, VARIANT value) = 0;
  // Slot 11. Checks the end point; kSoapBadEndPoint when it is no http:// or
  // https:// address with a host.
  virtual HRESULT Connect() = 0;
  // Slot 12. Messages described by a service description are not offered: E_NOTIMPL.
  virtual HRESULT BeginMessageWSDL() = 0;
  // Slot 13. Starts a new request and drops the last reply.
  virtual HRESULT BeginMessage() = 0;
  // Slot 14. Posts the request as "text/xml; charset=utf-8" with its
  // SOAPAction and waits for the whole reply: S_OK for any answer except a
  // 500 (kSoapServerFault); both leave the body in the reply stream.
  // kSoapConnectionFailed, kSoapBadEndPoint or kSoapCertificateNotFound when
  // nothing was answered.
  virtual HRESULT EndMessage() = 0;
  // Slot 15. Drops the request and the reply; properties stay.
  virtual HRESULT Reset() = 0;
  // Slot 16, our own: a readable text for the last failure ("" when none).
  virtual HRESULT GetErrorText(BSTR* text) = 0;

 protected:
  ~ISoapConnector() = default;
};

// Registers the connector under its ProgID and class id in the class table
// (once per process; later calls do nothing). Thread-safe.
void RegisterSoapConnectorClass();

}  // namespace corvane::platform
