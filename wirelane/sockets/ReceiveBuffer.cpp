// Receive buffer of the socket classes.
#include <algorithm>
#include <cstring>

#include "wirelane/sockets/ReceiveBufferInternal.h"

namespace corvane {

ReceiveBuffer::ReceiveBuffer() = default;
ReceiveBuffer::~ReceiveBuffer() = default;

char* ReceiveBuffer::FillArea() {
  if (!block_) block_ = std::make_unique<char[]>(kCapacity);
  begin_ = end_ = 0;
  return block_.get();
}

void ReceiveBuffer::Filled(std::size_t count) {
  begin_ = 0;
  end_ = std::min(count, kCapacity);
}

std::size_t ReceiveBuffer::Take(char* out, std::size_t size) {
  const std::size_t count = std::min(size, Size());
  if (count == 0) return 0;
  std::memcpy(out, block_.get() + begin_, count);
  begin_ += count;
  return count;
}

ReceiveBuffer::LinePiece ReceiveBuffer::TakeLinePiece(std::size_t max) {
  const char* start = block_ ? block_.get() + begin_ : nullptr;
  const std::size_t window = std::min(max, Size());
  if (window == 0) return LinePiece{std::string_view(start, 0), LineEnd::kNone};
  // Two vectorised searches instead of a test per byte: the line feed, then
  // a NUL before it (the first of the two ends the piece).
  const auto* feed = static_cast<const char*>(std::memchr(start, '\n', window));
  const std::size_t before = feed != nullptr ? static_cast<std::size_t>(feed - start) : window;
  if (const auto* nul = static_cast<const char*>(std::memchr(start, '\0', before))) {
    const auto at = static_cast<std::size_t>(nul - start);
    begin_ += at + 1;
    return LinePiece{std::string_view(start, at), LineEnd::kNul};
  }
  if (feed != nullptr) {
    begin_ += before + 1;
    return LinePiece{std::string_view(start, before + 1), LineEnd::kLineFeed};
  }
  begin_ += window;
  return LinePiece{std::string_view(start, window), LineEnd::kNone};
}

}  // namespace corvane
