// The WinHttp request object: an automation interface over the platform HTTP request layer.
#pragma once

#include "platform/ComUnknown.h"
#include "platform/ComVariant.h"

namespace corvane::platform {

inline constexpr const char* kWinHttpRequestProgId = "WinHttp.WinHttpRequest.5.1";
inline constexpr const char* kWinHttpRequestClassId = "{91E2EAD3-AB7E-4D5C-88DE-F7FA382172BC}";
inline constexpr const char* kIWinHttpRequestId = "{016FE2EC-B2C8-45F8-B23B-39E53A75396B}";

// Proxy settings of SetProxy.
inline constexpr long kProxySettingDefault = 0;  // the environment's proxy (http_proxy, ...)
inline constexpr long kProxySettingDirect = 1;   // never a proxy
inline constexpr long kProxySettingProxy = 2;    // the named proxy, with its bypass list
// Credential targets of SetCredentials.
inline constexpr long kCredentialsForServer = 0;
inline constexpr long kCredentialsForProxy = 1;
// Options of get_Option and put_Option that this object knows.
inline constexpr long kOptionUserAgentString = 0;  // text
inline constexpr long kOptionUrl = 1;              // text, read only: where the response came from
inline constexpr long kOptionSslErrorIgnoreFlags =
    4;  // number; non-zero accepts any server certificate
inline constexpr long kOptionEnableRedirects = 6;         // boolean, true by default
inline constexpr long kOptionMaxAutomaticRedirects = 14;  // number, 10 by default

// Result codes: the platform's request errors as system-error results.
inline constexpr HRESULT kWinHttpTimeout = static_cast<HRESULT>(0x80072EE2u);               // 12002
inline constexpr HRESULT kWinHttpNameNotResolved = static_cast<HRESULT>(0x80072EE7u);       // 12007
inline constexpr HRESULT kWinHttpCannotConnect = static_cast<HRESULT>(0x80072EFDu);         // 12029
inline constexpr HRESULT kWinHttpConnectionError = static_cast<HRESULT>(0x80072EFEu);       // 12030
inline constexpr HRESULT kWinHttpInvalidUrl = static_cast<HRESULT>(0x80072EE5u);            // 12005
inline constexpr HRESULT kWinHttpUnrecognizedScheme = static_cast<HRESULT>(0x80072EE6u);    // 12006
inline constexpr HRESULT kWinHttpSecureFailure = static_cast<HRESULT>(0x80072F8Fu);         // 12175
inline constexpr HRESULT kWinHttpCannotCallBeforeOpen = static_cast<HRESULT>(0x80072F0Bu);  // 12043
inline constexpr HRESULT kWinHttpCannotCallBeforeSend = static_cast<HRESULT>(0x80072F0Cu);  // 12044
inline constexpr HRESULT kWinHttpHeaderNotFound = static_cast<HRESULT>(0x80072F76u);        // 12150
inline constexpr HRESULT kWinHttpCertificateNotFound = static_cast<HRESULT>(0x80092004u);

// The request object, in the slot order of the published interface. One
// request at a time: Open, then SetRequestHeader, SetCredentials, Send; then
// the response getters. Every call blocks on the caller's thread; an object
// is used by one thread at a time. Settings (proxy, credentials, time-outs,
// options, client certificate) stay for later requests; cookies set by
// responses are kept and sent with later requests of the same object.
// Credentials are answered only when a server (or proxy) asks for them, and
// server credentials only to the origin given to Open. Redirects (at most
// the option's number, never from https to http) are followed inside Send.
class IWinHttpRequest : public IDispatch {
 public:
  // Slot 7. setting as above; server "host:port" (or "http://host:port") and
  // bypass (names separated by ';', ',' or blanks; "<local>" for names
  // without a dot) as VT_BSTR or VT_EMPTY. E_INVALIDARG for another setting,
  // a proxy setting without a server, or other variant types.
  virtual HRESULT SetProxy(long setting, VARIANT server, VARIANT bypass) = 0;
  // Slot 8. Credentials for the server (0) or the proxy (1) of the requests
  // that follow; an empty user removes them. E_INVALIDARG for other flags.
  virtual HRESULT SetCredentials(BSTR user, BSTR password, long flags) = 0;
  // Slot 9. Starts a request: method (empty: "GET") and an absolute http://
  // or https:// url. The async variant is accepted (VT_EMPTY, VT_BOOL or
  // VT_I4) but the object always works synchronously: Send returns when the
  // response is there. kWinHttpInvalidUrl or kWinHttpUnrecognizedScheme for a
  // url that cannot be opened; E_INVALIDARG for a method with blanks or line breaks.
  virtual HRESULT Open(BSTR method, BSTR url, VARIANT async) = 0;
  // Slot 10. Adds a header line to the opened request (a second call with
  // the same name adds another line). E_INVALIDARG for an empty name or a
  // name or value with CR or LF; kWinHttpCannotCallBeforeOpen before Open.
  virtual HRESULT SetRequestHeader(BSTR name, BSTR value) = 0;
  // Slot 11. The first response header of that name (any case);
  // kWinHttpHeaderNotFound when there is none, kWinHttpCannotCallBeforeSend
  // before a response.
  virtual HRESULT GetResponseHeader(BSTR name, BSTR* value) = 0;
  // Slot 12. The response's header lines without the status line, each
  // ending in CR LF.
  virtual HRESULT GetAllResponseHeaders(BSTR* headers) = 0;
  // Slot 13. Sends the request with body: VT_EMPTY for none, VT_BSTR (sent
  // as its UTF-8 bytes; "Content-Type: text/plain; charset=UTF-8" unless a
  // header names one) or VT_ARRAY | VT_UI1 (sent as they are), and waits
  // for the whole response. Any response, whatever its status, is success.
  // The kWinHttp... codes above when the exchange fails (the text in
  // GetErrorText); kWinHttpCannotCallBeforeOpen without Open.
  virtual HRESULT Send(VARIANT body) = 0;
  // Slot 14. The status code of the final response.
  virtual HRESULT get_Status(long* status) = 0;
  // Slot 15. Its reason phrase.
  virtual HRESULT get_StatusText(BSTR* text) = 0;
  // Slot 16. The body read as UTF-8 text.
  virtual HRESULT get_ResponseText(BSTR* body) = 0;
  // Slot 17. The body as VT_ARRAY | VT_UI1 bytes, indexed from 0; the
  // caller clears the variant.
  virtual HRESULT get_ResponseBody(VARIANT* body) = 0;
  // Slot 18. Streams are not offered: E_NOTIMPL.
  virtual HRESULT get_ResponseStream(VARIANT* body) = 0;
  // Slots 19 and 20. The options listed above; E_INVALIDARG for others.
  virtual HRESULT get_Option(long option, VARIANT* value) = 0;
  virtual HRESULT put_Option(long option, VARIANT value) = 0;
  // Slot 21. The object is synchronous: *succeeded is VARIANT_TRUE when a
  // response is there, at once.
  virtual HRESULT WaitForResponse(VARIANT timeout, VARIANT_BOOL* succeeded) = 0;
  // Slot 22. Drops the request and its response.
  virtual HRESULT Abort() = 0;
  // Slot 23. Time-outs in milliseconds for name resolution, connecting,
  // sending and receiving (0 or -1: no limit). E_INVALIDARG below -1.
  virtual HRESULT SetTimeouts(long resolve, long connect, long send, long receive) = 0;
  // Slot 24. A client certificate by name, looked up as the certificate
  // folder says (platform/CertificateStore.h); an empty name removes it.
  // kWinHttpCertificateNotFound when the name leads to no certificate and key.
  virtual HRESULT SetClientCertificate(BSTR name) = 0;
  // Slot 25. Logging on with the user's own account does not exist here;
  // every policy is accepted and changes nothing.
  virtual HRESULT SetAutoLogonPolicy(long policy) = 0;
  // Slot 26, our own: a readable text for the last failure ("" when none).
  virtual HRESULT GetErrorText(BSTR* text) = 0;

 protected:
  ~IWinHttpRequest() = default;
};

// Registers the request object under its ProgID and class id in the class
// table (once per process; later calls do nothing). Thread-safe.
void RegisterWinHttpRequestClass();

}  // namespace corvane::platform
