// ObjectCacheUnit: a cache entry that owns an object instead of holding bytes.
#pragma once

#include <memory>

#include "stowkeep/CacheUnit.h"

// Holds one object of type T, owned and destroyed with the entry (through
// T's virtual destructor when T is polymorphic). GetValue answers the object.
// Not copyable: two entries must never own one object. Threading as CacheUnit.
template <class T>
class ObjectCacheUnit : public CacheUnit {
 public:
  // name and age as for CacheUnit; object: taken over (may be null).
  ObjectCacheUnit(const char* name, T* object, double age)
      : CacheUnit(name, nullptr, 0, age), object_(object) {}
  ObjectCacheUnit(const ObjectCacheUnit&) = delete;
  ObjectCacheUnit& operator=(const ObjectCacheUnit&) = delete;
  ~ObjectCacheUnit() override = default;

  // The held object (owned by the entry), or null.
  void* GetValue() override { return object_.get(); }
  // The held object with its type.
  T* GetObject() const { return object_.get(); }

 private:
  std::unique_ptr<T> object_;
};
