// MQTransport: the label and queue name converted to UTF-16 and handed to CMsgQueue::SendMessageA.
#include "transport/MQTransport.h"

#include <strings.h>

#include <new>
#include <string_view>
#include <vector>

#include "lineholt/CMsgQueue.h"
#include "platform/ComString.h"

namespace {

// The NUL-terminated UTF-16 form of text (UTF-8, the process's narrow
// encoding); empty (standing for null) for null text.
std::vector<unsigned short> Wide(const char* text) {
  std::vector<unsigned short> units;
  if (text == nullptr) return units;
  BSTR converted = corvane::platform::BstrFromUtf8(text);
  if (converted == nullptr && *text != '\0') throw std::bad_alloc();
  const unsigned count = SysStringLen(converted);
  units.assign(converted, converted + count);
  units.push_back(0);
  SysFreeString(converted);
  return units;
}

unsigned short* OrNull(std::vector<unsigned short>& units) {
  return units.empty() ? nullptr : units.data();
}

}  // namespace

MQTransport::MQTransport() : queue_(std::make_unique<CMsgQueue>(0, CMsgQueue::AuthNone)) {}

MQTransport::~MQTransport() = default;

const char* MQTransport::Send(const char* queue, const char*, const char* body,
                              unsigned long* length, const char*) {
  std::vector<unsigned short> name = Wide(queue);
  std::vector<unsigned short> label = Wide(label_.c_str());
  const unsigned long bytes = length != nullptr ? *length : 0;
  const int sent = queue_->SendMessageA(
      OrNull(name), OrNull(label),
      reinterpret_cast<unsigned char*>(const_cast<char*>(body)), bytes, 0);
  return sent != 0 ? "" : nullptr;
}

void MQTransport::AddHeader(const char* name, const char* value) {
  if (name != nullptr && value != nullptr && strcasecmp(name, "MessageLabel") == 0) label_ = value;
}

void MQTransport::Clear() {}
