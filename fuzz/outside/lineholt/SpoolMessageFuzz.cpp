// Fuzz target: bytes read from a spool file as a queued message, and as a queue folder name; what is
// accepted must be exactly what the writer would have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lineholt/QueueNameInternal.h"
#include "lineholt/SpoolMessageInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view label, body;
  std::string why;
  if (lineholt::ParseSpoolMessage(bytes, label, body, why)) {
    // One spelling per message: the accepted file is the writer's own form.
    const std::string again = lineholt::FormatSpoolHead(label.size(), body.size()) +
                              std::string(label) + std::string(body);
    if (again != bytes) std::abort();
  } else if (why.empty()) {
    std::abort();  // every refusal says why
  }
  lineholt::SpoolHead head;
  if (lineholt::ParseSpoolHead(bytes, head, why) && head.head_bytes > size) std::abort();

  if (const auto name = lineholt::DecodeQueueName(bytes)) {
    const auto folder = lineholt::EncodeQueueName(*name, why);
    if (!folder || *folder != bytes || folder->find('/') != std::string::npos) std::abort();
  }
  if (const auto folder = lineholt::EncodeQueueName(bytes, why)) {
    if (*folder == "." || *folder == ".." || folder->find('/') != std::string::npos ||
        folder->find('\0') != std::string::npos || lineholt::DecodeQueueName(*folder) != bytes)
      std::abort();
  }
  return 0;
}
