/* The C contract of a web transport plug-in: one exported factory giving eight operations. */
#pragma once

#include "platform/ComString.h"
#include "platform/ComVariant.h"

/*
 * A host that has a web transport component of its own builds it as a shared
 * library, names the library in CORVANE_WEBTRANSPORT, and exports
 *
 *   extern "C" void* CorvaneCreateWebTransport(void);
 *
 * returning a new CorvaneWebTransport (or null when it cannot make one). The
 * transport of kind 7 calls the factory once per transport, forwards its
 * operations to the component, and calls Release when it is destroyed.
 *
 * Strings in are BSTRs owned by the caller, valid during the call. Strings
 * out (reply, value) are BSTRs made with SysAllocString or SysAllocStringLen
 * (the process's copies; the plug-in needs no library of its own for them)
 * and freed by the caller; null stands for "no text". Each operation returns
 * an HRESULT: negative on failure. The component is used by one thread at a
 * time; the library is never unloaded.
 */
extern "C" {

struct CorvaneWebTransport;

struct CorvaneWebTransportOperations {
  /* Frees the component. */
  void (*Release)(CorvaneWebTransport* self);
  /* Sends length bytes of body (UTF-8 text) to url with method; *reply gets the reply text. */
  HRESULT (*Send)(CorvaneWebTransport* self, BSTR url, BSTR method, BSTR body, long length,
                  BSTR* reply);
  /* Adds a request header. */
  HRESULT (*AddHeader)(CorvaneWebTransport* self, BSTR name, BSTR value);
  /* Forgets the request headers and the reply. */
  HRESULT (*Clear)(CorvaneWebTransport* self);
  /* Proxy host and port (0-65535), with proxy credentials (either may be null). */
  HRESULT (*SetProxy)(CorvaneWebTransport* self, BSTR host, unsigned short port, BSTR user,
                      BSTR password);
  /* A value of the last reply; *value null when there is none. */
  HRESULT (*GetHeader)(CorvaneWebTransport* self, BSTR name, BSTR* value);
  /* A named setting of the component. */
  HRESULT (*SetProperty)(CorvaneWebTransport* self, BSTR name, BSTR value);
  /* A named setting; *value null when there is none. */
  HRESULT (*GetProperty)(CorvaneWebTransport* self, BSTR name, BSTR* value);
  /* Adds an attachment; *added is VARIANT_TRUE when it was. */
  HRESULT (*AddAttachment)(CorvaneWebTransport* self, BSTR a, BSTR b, BSTR c, BSTR d,
                           VARIANT_BOOL* added);
};

/* A component: its operations first, then whatever the plug-in keeps. */
struct CorvaneWebTransport {
  const CorvaneWebTransportOperations* operations;
};

}
