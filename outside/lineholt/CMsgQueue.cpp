// CMsgQueue: checks a send's arguments, converts its names to UTF-8 and hands it to the carrier.
#include "lineholt/CMsgQueue.h"

#include <exception>
#include <new>
#include <string_view>

#include "lineholt/QueueCarrierInternal.h"
#include "platform/ComString.h"
#include "sealvault/Debug.h"

namespace {

// The UTF-8 form of a NUL-terminated UTF-16 string.
std::string Utf8(const unsigned short* text) {
  // A null label becomes an empty string, which SendMessageA passes on as no label.
  if (text == nullptr) return {};
  // Utf8FromBstr takes a BSTR, so the UTF-16 text is first copied into one; the copy is freed
  // before returning.
  BSTR copy = SysAllocString(reinterpret_cast<const OLECHAR*>(text));
  // Allocation failure is turned into bad_alloc, which SendMessageA's catch of std::exception logs
  // before returning 0.
  if (copy == nullptr) throw std::bad_alloc();
  std::string utf8 = corvane::platform::Utf8FromBstr(copy);
  SysFreeString(copy);
  return utf8;
}

// The name as it may appear in a log line: control bytes and '%' as %XX, cut
// after 200 bytes, so a hostile name cannot forge or flood log lines.
std::string Printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  // Bytes 0x80 and above pass unchanged, so UTF-8 names stay readable; only control bytes, DEL and
  // '%' are escaped.
  for (const char c : name.substr(0, 200)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '%') {
      // E.g. a newline (0x0A) is shown as "%0A" and '%' as "%25", so an escape in a log line
      // cannot be confused with a literal percent sign.
      shown += '%';
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  // The trailing "..." marks that bytes after the first 200 were dropped.
  if (name.size() > 200) shown += "...";
  return shown;
}

}  // namespace

CMsgQueue::CMsgQueue(int mode, AuthType auth) {
  Debug debug("CMsgQueue");
  // Any other mode or authentication leaves carrier_ null with problem_ set, so every later send
  // fails early.
  if (mode != 0 || auth != AuthNone) {
    problem_ = "unsupported queue mode " + std::to_string(mode) + " or authentication type " +
               std::to_string(static_cast<int>(auth));
  } else {
    // MakeCarrierFromEnvironment fills problem_ when it returns null, e.g. for an unreadable
    // CORVANE_QUEUE_URL.
    carrier_ = lineholt::MakeCarrierFromEnvironment(problem_);
  }
  // One log line covers both ways of ending up without a carrier.
  if (!carrier_) debug.logerror("MsgQueue", __LINE__, "CMsgQueue - %s\n", problem_.c_str());
}

CMsgQueue::~CMsgQueue() = default;

const char* CMsgQueue::Destination() const {
  // The pointer stays valid only while carrier_ lives, i.e. for this object's lifetime.
  return carrier_ ? carrier_->Destination().c_str() : "";
}

int CMsgQueue::SendMessageA(unsigned short* queue, unsigned short* label, unsigned char* body,
                            unsigned long length, unsigned long flags) {
  Debug debug("CMsgQueue::SendMessageA");
  // Checks run in this order and each returns 0 before any name is converted or anything reaches
  // the carrier.
  if (!carrier_) {
    debug.logerror("MsgQueue", __LINE__, "SendMessageA - no queue carrier: %s\n", problem_.c_str());
    return 0;
  }
  if (queue == nullptr) {
    debug.logerror("MsgQueue", __LINE__, "SendMessageA - no queue name given\n");
    return 0;
  }
  // A null body with length 0 is allowed and sends an empty message.
  if (body == nullptr && length > 0) {
    debug.logerror("MsgQueue", __LINE__,
                   "SendMessageA - no body given for a length of %lu bytes; nothing sent\n",
                   length);
    return 0;
  }
  if (flags != 0) {
    debug.logerror("MsgQueue", __LINE__, "SendMessageA - unsupported flags 0x%lx\n", flags);
    return 0;
  }
  // The try covers both conversions and Deliver, so a throw from any of them yields 0 instead of
  // escaping.
  try {
    const std::string name = Utf8(queue);
    const std::string text = Utf8(label);
    // With a null body the view has length 0, so body is never read.
    const std::string_view bytes(reinterpret_cast<const char*>(body), body != nullptr ? length : 0);
    std::string why;
    if (!carrier_->Deliver(name, text, bytes, why)) {
      // Printable is applied because the queue name comes straight from the caller.
      debug.logerror("MsgQueue", __LINE__,
                     "SendMessageA - message for queue \"%s\" not stored: %s\n",
                     Printable(name).c_str(), why.c_str());
      return 0;
    }
    debug.print("SendMessageA - %lu bytes stored for queue \"%s\" at %s\n", length,
                Printable(name).c_str(), carrier_->Destination().c_str());
    return 1;
  } catch (const std::exception& error) {
    debug.logerror("MsgQueue", __LINE__, "SendMessageA - %s\n", error.what());
    return 0;
  }
}
