// Queue name encoding and message id checks.
#include "lineholt/QueueNameInternal.h"

namespace lineholt {

namespace {

// Only these bytes pass unescaped; none of them is a slash or NUL, so an encoded name is always a
// single path component.
bool IsPlain(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
}

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;  // lower-case digits are never written, so they are not read either
}

}  // namespace

// E.g. "a/b" becomes "a%2Fb"; '%' itself is escaped as "%25", so each encoded name decodes one way
// only.
std::optional<std::string> EncodeQueueName(std::string_view name, std::string& why) {
  if (name.empty()) {
    why = "the queue name is empty";
    return std::nullopt;
  }
  // "." and ".." consist of plain bytes and would pass the loop unchanged, naming the spool folder
  // itself or its parent.
  if (name == "." || name == "..") {
    why = "the queue name \"" + std::string(name) + "\" is refused";
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string folder;
  folder.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsPlain(byte)) {
      folder += c;
    } else {
      folder += '%';
      folder += kHex[byte >> 4];
      folder += kHex[byte & 0x0F];
    }
    // The length is checked after each byte so a long name stops early: 85 escaped bytes make 255
    // and pass, an 86th makes 258 and is refused.
    if (folder.size() > kLongestEncodedName) {
      why = "the queue name is too long";
      return std::nullopt;
    }
  }
  return folder;
}

std::optional<std::string> DecodeQueueName(std::string_view folder) {
  std::string name;
  for (size_t at = 0; at < folder.size(); ++at) {
    const auto byte = static_cast<unsigned char>(folder[at]);
    if (IsPlain(byte)) {
      name += folder[at];
      continue;
    }
    // An escape needs two more characters, so e.g. a folder ending in "%4" is refused.
    if (byte != '%' || at + 2 >= folder.size()) return std::nullopt;
    const int high = HexValue(folder[at + 1]);
    const int low = HexValue(folder[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    // E.g. "%41" would decode to 'A', which the encoder always writes as "A", so such a folder
    // cannot be one of its names.
    if (IsPlain(decoded)) return std::nullopt;  // the encoder keeps these bytes as they are
    name += static_cast<char>(decoded);
    at += 2;
  }
  std::string why;
  // Re-encoding and comparing refuses anything the loop let through that EncodeQueueName would not
  // produce: an empty folder name, "." and "..", or one over the length limit.
  const auto again = EncodeQueueName(name, why);
  if (!again || *again != folder) return std::nullopt;
  return name;
}

bool IsMessageId(std::string_view id) {
  // Refusing a leading dot excludes ".", "..", and hidden files from ever being treated as message
  // ids.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (const char c : id) {
    if (!IsPlain(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace lineholt
