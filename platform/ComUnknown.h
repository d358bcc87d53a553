// The base of the COM stand-in's interfaces: reference counting and interface queries.
#pragma once

#include "platform/ComString.h"

namespace corvane::platform {

// The first three slots of every interface. Objects are made by the class
// table with one reference and free themselves when the last is released.
// Interface ids are the "{...}" texts, compared without regard to case.
class IUnknown {
 public:
  // S_OK with *object set (and one reference added) for an interface the
  // object offers; E_NOINTERFACE (and *object null) otherwise; E_POINTER for
  // a null object.
  virtual HRESULT QueryInterface(const char* iid, void** object) = 0;
  // The new reference count.
  virtual unsigned long AddRef() = 0;
  // The remaining reference count; the object is freed when it reaches 0.
  virtual unsigned long Release() = 0;

 protected:
  ~IUnknown() = default;  // only Release frees an object
};

// The late-binding slots of automation interfaces. Our objects are called
// through their tables only: they report no type information and refuse
// late-bound calls with E_NOTIMPL.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(unsigned int* count) = 0;
  virtual HRESULT GetTypeInfo(unsigned int index, unsigned long locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const char* iid, OLECHAR** names, unsigned int count,
                                unsigned long locale, long* ids) = 0;
  virtual HRESULT Invoke(long id, const char* iid, unsigned long locale, unsigned short flags,
                         void* parameters, void* result, void* exception,
                         unsigned int* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

}  // namespace corvane::platform
