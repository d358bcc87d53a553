// A web transport plug-in for the tests: keeps headers and properties, echoes requests, fails on
// cue.
#include <map>
#include <string>

#include "platform/ComString.h"
#include "transport/WebTransportPlugin.h"

namespace {

// Returned whenever a call is cued to fail; every successful call returns 0.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

std::string Text(BSTR text) { return corvane::platform::Utf8FromBstr(text); }

BSTR Out(const std::string& text) { return corvane::platform::BstrFromUtf8(text); }

// The component: every call is recorded in log; a name or url holding
// "fail" makes the call fail.
struct Component {
  CorvaneWebTransport base;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> properties;
  std::string log;
};

Component* Self(CorvaneWebTransport* self) { return reinterpret_cast<Component*>(self); }

bool Fails(const std::string& text) { return text.find("fail") != std::string::npos; }

// The entries are positional, so they must follow the field order of
// CorvaneWebTransportOperations. The first entry deletes the whole Component.
const CorvaneWebTransportOperations kOperations = {
    [](CorvaneWebTransport* self) { delete Self(self); },
    [](CorvaneWebTransport* self, BSTR url, BSTR method, BSTR body, long length,
       BSTR* reply) -> HRESULT {
      Component* c = Self(self);
      // The call is logged before the fail check, so failed sends also appear in the log.
      c->log += "send;";
      if (Fails(Text(url))) return kFail;
      std::string answer =
          Text(method) + " " + Text(url) + " " + std::to_string(length) + " [" + Text(body) + "]";
      for (const auto& [name, value] : c->headers) answer += "\n" + name + ": " + value;
      *reply = Out(answer);
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR name, BSTR value) -> HRESULT {
      // The header is logged even when it fails. A repeated name replaces the earlier value.
      Self(self)->log += "header " + Text(name) + ";";
      if (Fails(Text(name))) return kFail;
      Self(self)->headers[Text(name)] = Text(value);
      return 0;
    },
    [](CorvaneWebTransport* self) -> HRESULT {
      Self(self)->log += "clear;";
      // Clear empties only the headers; the properties and the log stay.
      Self(self)->headers.clear();
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR host, unsigned short port, BSTR user,
       BSTR password) -> HRESULT {
      // Stored as the "proxy" property so tests can read it back through GetProperty. A null user
      // or password is shown as "<null>", for example "h:8080 <null> <null>".
      Self(self)->properties["proxy"] = Text(host) + ":" + std::to_string(port) + " " +
                                        (user == nullptr ? "<null>" : Text(user)) + " " +
                                        (password == nullptr ? "<null>" : Text(password));
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR name, BSTR* value) -> HRESULT {
      if (Fails(Text(name))) return kFail;
      const auto found = Self(self)->headers.find(Text(name));
      *value = found == Self(self)->headers.end() ? nullptr : Out(found->second);
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR name, BSTR value) -> HRESULT {
      if (Fails(Text(name))) return kFail;
      Self(self)->properties[Text(name)] = Text(value);
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR name, BSTR* value) -> HRESULT {
      // The name "log" is checked before the fail cue and returns the call log instead of a stored
      // property.
      if (Text(name) == "log") {
        *value = Out(Self(self)->log);
        return 0;
      }
      if (Fails(Text(name))) return kFail;
      const auto found = Self(self)->properties.find(Text(name));
      *value = found == Self(self)->properties.end() ? nullptr : Out(found->second);
      return 0;
    },
    [](CorvaneWebTransport* self, BSTR a, BSTR b, BSTR c, BSTR d, VARIANT_BOOL* added) -> HRESULT {
      if (Fails(Text(a))) return kFail;
      // Keeps the four arguments comma-joined; only an empty first argument reports the attachment
      // as not added.
      Self(self)->properties["attachment"] =
          Text(a) + "," + Text(b) + "," + Text(c) + "," + Text(d);
      *added = Text(a).empty() ? VARIANT_FALSE : VARIANT_TRUE;
      return 0;
    },
};

}  // namespace

// Exported with C linkage and default visibility so a loader can find it by this name. The caller
// gets the base pointer, and the first table entry later frees the Component.
extern "C" __attribute__((visibility("default"))) void* CorvaneCreateWebTransport() {
  auto* component = new Component;
  component->base.operations = &kOperations;
  return &component->base;
}
