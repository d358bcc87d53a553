// Formatting and checked reading of spooled message files.
#include "lineholt/SpoolMessageInternal.h"

#include <optional>

namespace lineholt {

namespace {

constexpr std::string_view kMagic = "corvane-queue 1\n";
constexpr std::string_view kLabelField = "label-bytes: ";
constexpr std::string_view kBodyField = "body-bytes: ";
// A 64-bit count has at most 20 digits; anything longer is not a count we wrote.
constexpr size_t kMostDigits = 20;

// Reads "<field><digits>\n" at bytes[at], advancing at.
std::optional<uint64_t> ReadCount(std::string_view bytes, size_t& at, std::string_view field) {
  if (bytes.substr(at, field.size()) != field) return std::nullopt;
  size_t digit = at + field.size();
  uint64_t value = 0;
  size_t digits = 0;
  while (digit < bytes.size() && bytes[digit] >= '0' && bytes[digit] <= '9') {
    // More than 20 digits is refused before any arithmetic, whatever their value.
    if (++digits > kMostDigits) return std::nullopt;
    const uint64_t next = static_cast<uint64_t>(bytes[digit] - '0');
    // Refuses a digit that would push value past UINT64_MAX. "18446744073709551615" is read;
    // "18446744073709551616" is not.
    if (value > (UINT64_MAX - next) / 10) return std::nullopt;
    value = value * 10 + next;
    ++digit;
  }
  // The newline must lie within bytes, so a head cut short anywhere fails instead of yielding a
  // partial count.
  if (digits == 0 || digit >= bytes.size() || bytes[digit] != '\n') return std::nullopt;
  // No leading zeros: every count has one spelling, as FormatSpoolHead writes it.
  if (digits > 1 && bytes[at + field.size()] == '0') return std::nullopt;
  at = digit + 1;
  return value;
}

}  // namespace

// Example: a label of 3 and a body of 5 bytes give "corvane-queue 1\nlabel-bytes: 3\nbody-bytes:
// 5\n\n". ParseSpoolHead reads this back with head_bytes equal to its length.
std::string FormatSpoolHead(uint64_t labelBytes, uint64_t bodyBytes) {
  std::string head(kMagic);
  head += kLabelField;
  head += std::to_string(labelBytes);
  head += '\n';
  head += kBodyField;
  head += std::to_string(bodyBytes);
  head += "\n\n";
  return head;
}

bool ParseSpoolHead(std::string_view bytes, SpoolHead& head, std::string& why) {
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    why = "not a queued message (unknown first line)";
    return false;
  }
  size_t at = kMagic.size();
  const auto label = ReadCount(bytes, at, kLabelField);
  const auto body = label ? ReadCount(bytes, at, kBodyField) : std::nullopt;
  // The blank line after the two counts must be present too, or the head counts as incomplete.
  if (!label || !body || at >= bytes.size() || bytes[at] != '\n') {
    why = "damaged message head";
    return false;
  }
  head.head_bytes = at + 1;
  head.label_bytes = *label;
  head.body_bytes = *body;
  return true;
}

bool ParseSpoolMessage(std::string_view bytes, std::string_view& label, std::string_view& body,
                       std::string& why) {
  SpoolHead head;
  if (!ParseSpoolHead(bytes, head, why)) return false;
  // Cannot wrap: ParseSpoolHead already saw a byte at head_bytes - 1.
  const uint64_t rest = bytes.size() - head.head_bytes;
  // Comparing label_bytes with rest first keeps rest - label_bytes from wrapping. With 8 bytes
  // after the head and a label of 3, the body must be exactly 5.
  if (head.label_bytes > rest || head.body_bytes != rest - head.label_bytes) {
    why = "the message's size does not match its head (" + std::to_string(rest) +
          " bytes after the head)";
    return false;
  }
  // Both sizes are at most rest, so the casts to size_t lose nothing.
  label = bytes.substr(head.head_bytes, static_cast<size_t>(head.label_bytes));
  body = bytes.substr(head.head_bytes + static_cast<size_t>(head.label_bytes));
  return true;
}

}  // namespace lineholt
