// NetInput: the fields that frame and decode a message, found in one pass over its header.
#include <algorithm>
#include <cstring>

#include "common/NoCase.h"
#include "wirelane/http/NetInput.h"

using corvane::EqualsNoCase;
using corvane::FoldAscii;

// Scans the header once. Each framing field keeps its first value, because take fills only empty
// fields. Transfer-Encoding overrides Transfer-coding, and the slot range of the Set-Cookie lines
// is recorded.
NetInput::FramingFields NetInput::FindFramingFields(const KVMapImp<StringMap>& header) {
  FramingFields fields;
  const auto take = [](const char*& field, const char* value) {
    if (field == nullptr) field = value;
  };
  // Slots beyond GetUsedEnd are not read, even when GetCount is larger.
  const unsigned count = std::min(header.GetCount(), header.GetUsedEnd());
  for (unsigned slot = 0; slot < count; ++slot) {
    const char* key = header.GetKey(slot);
    if (key == nullptr) continue;
    // Most names are told apart by their first letter and length, so only a
    // few are compared in full.
    const size_t size = std::strlen(key);
    switch (FoldAscii(static_cast<unsigned char>(key[0]))) {
      case 'c':
        if (size == 12 && EqualsNoCase(key, "Content-Type"))
          take(fields.type, header.Get(slot));
        else if (size == 14 && EqualsNoCase(key, "Content-Length"))
          take(fields.length, header.Get(slot));
        else if (size == 16 && EqualsNoCase(key, "Content-Encoding"))
          take(fields.encoding, header.Get(slot));
        else if (size == 6 && EqualsNoCase(key, "Cookie"))
          take(fields.cookie, header.Get(slot));
        break;
      case 't':
        // Transfer-Encoding wins over the older Transfer-coding wherever it stands.
        if (size == 17 && EqualsNoCase(key, "Transfer-Encoding")) {
          // For example, "Transfer-coding: chunked" followed by "Transfer-Encoding: identity"
          // gives identity. Of two Transfer-Encoding lines, the first is kept.
          if (fields.transfer_is_old || fields.transfer == nullptr)
            fields.transfer = header.Get(slot);
          fields.transfer_is_old = false;
        } else if (size == 15 && EqualsNoCase(key, "Transfer-coding") &&
                   fields.transfer == nullptr) {
          fields.transfer = header.Get(slot);
          fields.transfer_is_old = true;
        }
        break;
      case 'e':
        if (size == 6 && EqualsNoCase(key, "Expect")) take(fields.expect, header.Get(slot));
        break;
      case 'h':
        if (size == 10 && EqualsNoCase(key, "HTTPStatus")) take(fields.status, header.Get(slot));
        break;
      case 's':
        if ((size == 10 && EqualsNoCase(key, "Set-Cookie")) ||
            (size == 11 && EqualsNoCase(key, "Set-Cookie2"))) {
          // first_set_cookie is the first Set-Cookie or Set-Cookie2 slot, and end_set_cookie is
          // one past the last. Cookie lines in slots 2 and 5 give the range [2, 6), which may also
          // hold other fields.
          if (!fields.set_cookie) fields.first_set_cookie = slot;
          fields.end_set_cookie = slot + 1;
          fields.set_cookie = true;
        }
        break;
      default:
        break;
    }
  }
  return fields;
}

// Returns the cached copy when m_fields is set. Otherwise the header is rescanned on every call,
// and empty fields are returned when there is no header.
NetInput::FramingFields NetInput::Fields() {
  if (m_fields) return *m_fields;
  return m_pHeader ? FindFramingFields(*m_pHeader) : FramingFields{};
}

// Rescans only when a cache exists and name matches one of the ten framing names
// case-insensitively. A change to any other field leaves the cache as it is.
void NetInput::RefreshFields(const char* name) {
  if (!m_fields || name == nullptr) return;
  static const char* const kFraming[] = {
      "Content-Type",    "Content-Length", "Content-Encoding", "Cookie",     "Transfer-Encoding",
      "Transfer-coding", "Expect",         "HTTPStatus",       "Set-Cookie", "Set-Cookie2"};
  for (const char* framing : kFraming) {
    if (EqualsNoCase(name, framing)) {
      m_fields = m_pHeader ? FindFramingFields(*m_pHeader) : FramingFields{};
      return;
    }
  }
}
