// DotNetTransport: the web transport component's operations behind the Transport interface.
#include "transport/DotNetTransport.h"

#include <strings.h>

#include <cstdint>
#include <string>

#include "platform/ComClasses.h"
#include "platform/ComPlugins.h"
#include "platform/ComVariant.h"
#include "sealvault/Debug.h"
#include "transport/CarriedHeaderInternal.h"
#include "transport/WebTransportPlugin.h"

namespace {

using corvane::platform::OwnedBstr;

constexpr const char* kXmlContentType = "text/xml; charset=\"utf-8\"";

// Logs a component call that failed; true when it succeeded.
bool Checked(HRESULT result, const char* operation) {
  // Returns the success test unchanged; only failures are logged, with the operation name and the
  // result code in hex.
  if (Succeeded(result)) return true;
  Debug debug(operation);
  debug.logerror("DotNetTransport", __LINE__, "%s - the web transport component failed: %x\n",
                 operation, static_cast<unsigned>(result));
  return false;
}

}  // namespace

DotNetTransport::DotNetTransport(const char* user, const char* password)
    : user_(user != nullptr ? user : ""), password_(password != nullptr ? password : "") {
  void* object = nullptr;
  const HRESULT created =
      corvane::platform::CreateComObject(corvane::platform::kWebTransportProgId, &object);
  // On success, the created object is taken to have the web transport layout.
  if (Succeeded(created)) {
    component_ = static_cast<CorvaneWebTransport*>(object);
    // A component without operations is dropped without being released, and every operation then
    // behaves as if none had been created.
    if (component_->operations == nullptr) {
      // A component without operations cannot be used nor released safely.
      component_ = nullptr;
      Debug("DotNetTransport")
          .logerror("Unable to create Ambryx.WebTransport object, %s\n",
                    "the component has no operations");
    }
    // Returning here keeps the creation-failure message below from being logged for a created
    // component.
    return;
  }
  std::string reason = corvane::platform::ComErrorText(created);
  const std::string problem = corvane::platform::ComPluginProblem();
  // A problem reported by the plugin loader is appended in parentheses to the COM error text.
  if (!problem.empty()) reason += " (" + problem + ")";
  Debug("DotNetTransport")
      .logerror("Unable to create Ambryx.WebTransport object, %s\n", reason.c_str());
}

DotNetTransport::~DotNetTransport() {
  // The constructor guarantees that a non-null component has operations, so only the Release entry
  // needs checking.
  if (component_ != nullptr && component_->operations->Release != nullptr)
    component_->operations->Release(component_);
}

const char* DotNetTransport::KeepText(bool ok, const std::string& text, bool present) {
  // For example, a call that succeeds but has no value (present false) stores "" and returns null,
  // while a present empty value returns a pointer to "".
  last_text_ = ok && present ? text : "";
  return ok && present ? last_text_.c_str() : nullptr;
}

const char* DotNetTransport::Send(const char* url, const char* method, const char* body,
                                  unsigned long* length, const char* /*certificate*/) {
  // Cleared first, so a previous reply never survives this call.
  last_text_.clear();
  if (component_ == nullptr) return last_text_.c_str();
  const CorvaneWebTransportOperations& op = *component_->operations;
  const std::string target = url != nullptr && *url != '\0' ? url : default_address_;
  const unsigned long count = length != nullptr ? *length : 0;
  // A null body carries nothing, whatever length says.
  const std::string bytes = body != nullptr ? std::string(body, count) : std::string();

  OwnedBstr type;
  OwnedBstr typeName("Content-Type");
  bool ok =
      Checked(op.GetProperty(component_, typeName.get(), type.out()), "DotNetTransport::Send");
  if (ok && SysStringLen(type.get()) == 0) {
    OwnedBstr value(kXmlContentType);
    ok = Checked(op.AddHeader(component_, typeName.get(), value.get()), "DotNetTransport::Send");
  }
  OwnedBstr reply;
  // A failed lookup or header addition skips the send and is reported as a failed send below.
  if (ok) {
    OwnedBstr address(target), verb(method != nullptr ? method : ""), text(bytes);
    ok = Checked(op.Send(component_, address.get(), verb.get(), text.get(),
                         static_cast<long>(bytes.size()), reply.out()),
                 "DotNetTransport::Send");
  }
  if (!ok) {
    Debug("DotNetTransport::Send")
        .logerror("DotNetTransport", 114, "Exception while sending request to %s\n",
                  target.c_str());
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  // The reply is converted into the kept text before it is freed at the end of the scope, so the
  // returned pointer outlives it.
  last_text_ = reply.Utf8();
  return last_text_.c_str();
}

void DotNetTransport::AddHeader(const char* name, const char* value) {
  if (component_ == nullptr || name == nullptr || value == nullptr) return;
  // The certificate file is checked before the line-break test, so it is stored even if its value
  // would be refused as a header.
  if (::strcasecmp(name, "CertFile") == 0) {
    certificate_file_ = value;
    return;
  }
  if (!transportinternal::IsSafeHeader(name, value)) {
    Debug("DotNetTransport::AddHeader")
        .logerror("DotNetTransport", __LINE__,
                  "DotNetTransport::AddHeader - header %s refused: empty name or a line break\n",
                  name);
    return;
  }
  // Runs only after the safety check, so PrepareHeader always gets a non-null name that is not
  // empty.
  const transportinternal::CarriedHeader header = transportinternal::PrepareHeader(name, value);
  OwnedBstr headerName(header.name), headerValue(header.value);
  Checked(component_->operations->AddHeader(component_, headerName.get(), headerValue.get()),
          "DotNetTransport::AddHeader");
}

void DotNetTransport::Clear() {
  if (component_ == nullptr) return;
  Checked(component_->operations->Clear(component_), "DotNetTransport::Clear");
}

void DotNetTransport::SetProxy(const char* host, short port, const char* user,
                               const char* password) {
  if (component_ == nullptr) return;
  // Null texts stay null for the component: "not given" is not "empty".
  BSTR texts[3] = {};
  const char* given[3] = {host, user, password};
  for (int i = 0; i < 3; ++i)
    texts[i] = given[i] != nullptr ? corvane::platform::BstrFromUtf8(given[i]) : nullptr;
  // The port travels as a signed 16-bit number; ports above 32767 are the
  // same bits read without sign.
  Checked(component_->operations->SetProxy(component_, texts[0], static_cast<std::uint16_t>(port),
                                           texts[1], texts[2]),
          "DotNetTransport::SetProxy");
  // SysFreeString ignores null, so texts that were not given need no check.
  for (BSTR text : texts) SysFreeString(text);
}

const char* DotNetTransport::GetHeader(const char* name) {
  if (component_ == nullptr || name == nullptr) return nullptr;
  OwnedBstr key(name), value;
  const bool ok = Checked(component_->operations->GetHeader(component_, key.get(), value.out()),
                          "DotNetTransport::GetHeader");
  // A null BSTR means the component gave no value, and KeepText then returns null.
  return KeepText(ok, value.Utf8(), value.get() != nullptr);
}

void DotNetTransport::SetProperty(const char* name, const char* value) {
  if (component_ == nullptr || name == nullptr) return;
  // Unlike SetProxy, a null value is sent as empty text.
  OwnedBstr key(name), text(value != nullptr ? value : "");
  Checked(component_->operations->SetProperty(component_, key.get(), text.get()),
          "DotNetTransport::SetProperty");
}

const char* DotNetTransport::GetProperty(const char* name) {
  if (component_ == nullptr || name == nullptr) return nullptr;
  OwnedBstr key(name), value;
  const bool ok = Checked(component_->operations->GetProperty(component_, key.get(), value.out()),
                          "DotNetTransport::GetProperty");
  return KeepText(ok, value.Utf8(), value.get() != nullptr);
}

bool DotNetTransport::AddAttachment(const char* a, const char* b, const char* c, const char* d) {
  if (component_ == nullptr) return false;
  OwnedBstr texts[4] = {OwnedBstr(a != nullptr ? a : ""), OwnedBstr(b != nullptr ? b : ""),
                        OwnedBstr(c != nullptr ? c : ""), OwnedBstr(d != nullptr ? d : "")};
  VARIANT_BOOL added = VARIANT_FALSE;
  const bool ok =
      Checked(component_->operations->AddAttachment(component_, texts[0].get(), texts[1].get(),
                                                    texts[2].get(), texts[3].get(), &added),
              "DotNetTransport::AddAttachment");
  // Both the call and the component's answer must agree; any answer other than VARIANT_TRUE counts
  // as not added.
  return ok && added == VARIANT_TRUE;
}
