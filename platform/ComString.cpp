// BSTR allocation and the UTF-8/UTF-16 conversions of the COM string stand-in.
#include "platform/ComString.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length) {
  if (length > 0x3FFFFFF0u) return nullptr;
  const size_t bytes = size_t(length) * sizeof(OLECHAR);
  auto* block =
      static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const std::uint32_t prefix = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &prefix, sizeof prefix);
  auto* units = reinterpret_cast<BSTR>(block + sizeof prefix);
  if (text != nullptr)
    std::memcpy(units, text, bytes);
  else
    std::memset(units, 0, bytes);
  units[length] = 0;
  return units;
}

extern "C" BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  unsigned int length = 0;
  while (text[length] != 0) ++length;
  return SysAllocStringLen(text, length);
}

extern "C" void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

extern "C" unsigned int SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof bytes, sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

namespace corvane::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[at], advancing at; malformed or overlong
// sequences and surrogates give U+FFFD and consume one byte.
char32_t NextCodePoint(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  int extra = 0;
  char32_t point = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, point = lead & 0x07, least = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + size_t(extra) >= text.size()) {  // cut short by the end of the text
    ++at;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = byte(at + size_t(i));
    if ((next & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    point = (point << 6) | (next & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += size_t(extra) + 1;
  return point;
}

// Texts are mostly ASCII: runs of it are found and copied a block at a time,
// in loops the compiler turns into vector instructions, and only the rest
// goes through the decoders. A block is 16 units or bytes.
constexpr size_t kAsciiBlock = 16;

// Length of the leading ASCII run of text (UTF-8 bytes or UTF-16 units), in
// whole blocks.
template <typename Unit>
size_t AsciiBlocks(const Unit* text, size_t length) {
  size_t at = 0;
  for (; at + kAsciiBlock <= length; at += kAsciiBlock) {
    unsigned any = 0;
    for (size_t k = 0; k < kAsciiBlock; ++k)
      any |= static_cast<std::make_unsigned_t<Unit>>(text[at + k]);
    if (any >= 0x80) break;
  }
  return at;
}

}  // namespace

BSTR BstrFromUtf8(std::string_view text) {
  // Counted first, then written straight into the string: a large text is
  // not built twice.
  const size_t ascii = AsciiBlocks(text.data(), text.size());
  size_t count = ascii;
  for (size_t at = ascii; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++count;
      ++at;
    } else {
      count += NextCodePoint(text, at) >= 0x10000 ? 2 : 1;
    }
  }
  if (count > 0x3FFFFFF0u) return nullptr;
  BSTR units = SysAllocStringLen(nullptr, static_cast<unsigned int>(count));
  if (units == nullptr) return nullptr;
  for (size_t at = 0; at < ascii; ++at) units[at] = static_cast<unsigned char>(text[at]);
  size_t out = ascii;
  for (size_t at = ascii; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      units[out++] = lead;
      ++at;
      continue;
    }
    const char32_t point = NextCodePoint(text, at);
    if (point >= 0x10000) {
      units[out++] = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      units[out++] = static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      units[out++] = static_cast<char16_t>(point);
    }
  }
  return units;
}

std::string Utf8FromBstr(BSTR text) {
  const unsigned int length = SysStringLen(text);
  // The code point at i (a surrogate pair taken whole, a lone surrogate read
  // as the replacement character); i moves past what was read.
  const auto pointAt = [text, length](unsigned int& i) -> char32_t {
    const char32_t unit = text[i++];
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && i < length && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
      return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
    return kReplacement;
  };
  // Measured first, then written in place: appending byte by byte cost a
  // capacity check per byte.
  const auto ascii = static_cast<unsigned int>(AsciiBlocks(text, length));
  size_t bytes = ascii;
  for (unsigned int i = ascii; i < length;) {
    const char32_t point = pointAt(i);
    bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
  }
  std::string out(bytes, '\0');
  char* next = out.data();
  for (unsigned int i = 0; i < ascii; ++i) *next++ = static_cast<char>(text[i]);
  for (unsigned int i = ascii; i < length;) {
    const char32_t point = pointAt(i);
    if (point < 0x80) {
      *next++ = static_cast<char>(point);
    } else if (point < 0x800) {
      *next++ = static_cast<char>(0xC0 | (point >> 6));
      *next++ = static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      *next++ = static_cast<char>(0xE0 | (point >> 12));
      *next++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *next++ = static_cast<char>(0x80 | (point & 0x3F));
    } else {
      *next++ = static_cast<char>(0xF0 | (point >> 18));
      *next++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *next++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *next++ = static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return out;
}

}  // namespace corvane::platform
