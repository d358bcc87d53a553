// NetInput: undoing content codings and splitting bodies into variables, multipart parts and DIME
// records.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/NoCase.h"
#include "common/TextFunctions.h"
#include "partwright/MultipartParser.h"
#include "sealvault/Crypto.h"
#include "sealvault/Debug.h"
#include "wirelane/http/ContentCodingInternal.h"
#include "wirelane/http/NetInput.h"
#include "wirelane/http/NetInputInternal.h"
#include "wirelane/http/URLDecode.h"

using corvane::EqualsNoCase;
using corvane::netinput::BoundaryOf;
using corvane::ContainsNoCase;
using corvane::netinput::MediaType;

namespace {

// Releases a buffer through std::free; the decrypted body from Crypto::Decrypt is held by a
// unique_ptr with this deleter, so it is freed when that pointer leaves scope.
struct FreeDeleter {
  void operator()(unsigned char* data) const { std::free(data); }
};

// The DIME messages of incoming bodies are parsed whole; the chunk size only
// matters when writing.
constexpr long kDimeChunkSize = 10485760;

// Variables with this prefix hold the paths of parts stored as files; a host
// opens those paths, so no name chosen by the sender may take one.
constexpr std::string_view kStoredFilePrefix = "_attach_";

// Compares only the first eight characters, case-insensitively, so "_ATTACH_x" and "_attach_"
// itself match while "_attac" does not. The length check keeps the string_view from reading past a
// shorter name, and a null name never matches.
bool IsStoredFileName(const char* name) {
  return name != nullptr && std::strlen(name) >= kStoredFilePrefix.size() &&
         corvane::EqualsNoCase(std::string_view(name, kStoredFilePrefix.size()),
                               kStoredFilePrefix);
}

}  // namespace

// URL-decodes text into a local map, then copies each pair into Body(), skipping null keys and
// reserved stored-file names. Origin is used only in the log line. For example, "a=1&_Attach_f=2"
// adds only a=1.
void NetInput::DecodeSenderFields(const char* text, const char* origin) {
  KVMapImp<StringMap> fields;
  ::URLDecode(text, &fields, false);
  Debug debug("NetInput::DecodeSenderFields");
  for (unsigned slot = 0; slot < fields.GetCount(); ++slot) {
    const char* name = fields.GetKey(slot);
    if (name == nullptr) continue;
    if (IsStoredFileName(name)) {
      debug.logerror("NetInput", __LINE__,
                     "NetInput - %s field \"%s\" dropped: names beginning with \"_attach_\" "
                     "are kept for stored files\n",
                     origin, name);
      continue;
    }
    Body().Add(name, fields.Get(slot));
  }
}

// Undoes the coding named by Content-Encoding, then splits the body by Content-Type. With no data,
// a non-positive length or no header, nothing happens.
void NetInput::ContentDecoding(char* data, int length) {
  Debug debug("NetInput::ContentDecoding");
  if (data == nullptr || length <= 0 || !m_pHeader) return;
  const FramingFields fields = Fields();
  if (const char* field = fields.encoding) {
    const std::string_view coding = MediaType(field);
    // Decryption runs only when a key is set. Otherwise an "Encryption" body reaches the type
    // dispatch still enciphered. plain_length goes in as the cipher length and comes back as the
    // plain length.
    if (EqualsNoCase(coding, "Encryption") && !m_strKey.empty()) {
      int plain_length = length;
      Crypto crypto("idea", nullptr, 0);
      const std::unique_ptr<unsigned char, FreeDeleter> plain(crypto.Decrypt(
          m_strKey.c_str(), reinterpret_cast<unsigned char*>(data), &plain_length, nullptr));
      if (plain) {
        ReplaceContent(reinterpret_cast<const char*>(plain.get()),
                       static_cast<size_t>(plain_length));
        // data and length are switched to the replaced content so that the dispatch below parses
        // the decoded bytes rather than the received ones.
        data = GetContent();
        length = plain_length;
      } else {
        debug.logerror("NetInput", __LINE__,
                       "NetInput::ContentDecoding - the body could not be decrypted, content kept "
                       "as received\n");
      }
    } else if (EqualsNoCase(coding, "gzip")) {
      // The socket's maximum post size caps the decompressed size when it is positive. A value of
      // 1000000 gives a limit of 1000000, while 0, -1 or no socket fall back to kMaxDecodedSize.
      const int max_post_size = m_pSocket != nullptr ? m_pSocket->GetMaxPostSize() : -1;
      const size_t limit = max_post_size > 0 ? static_cast<size_t>(max_post_size) : kMaxDecodedSize;
      std::string plain;
      std::string error;
      if (corvane::DecompressGzip(std::string_view(data, static_cast<size_t>(length)), limit, plain,
                                  &error)) {
        ReplaceContent(plain.data(), plain.size());
        data = GetContent();
        length = static_cast<int>(plain.size());
      } else {
        // On failure the compressed bytes stay as the content, and the dispatch below still runs
        // on them.
        debug.logerror("NetInput", __LINE__,
                       "NetInput::ContentDecoding - gzip body not decoded (%s, limit %zu bytes), "
                       "content kept as received\n",
                       error.c_str(), limit);
      }
    }
  }
  // Decoding set Content-Length only, so the type found before still holds.
  const char* type = fields.type;
  if (type == nullptr || data == nullptr) return;
  // This test is case-sensitive and matches anywhere in the value, for example in
  // "application/x-www-form-urlencoded".
  if (std::strstr(type, "form-urlencoded") != nullptr) {
    if (Debug::m_nDebugMode > 1) debug.dump("%s\n", data);
    DecodeSenderFields(data, "form");
  } else if (ContainsNoCase(type, "multipart/")) {
    DecodeMultipart(type, data, length);
  } else if (EqualsNoCase(MediaType(type), "application/dime")) {
    DecodeDime(data, length);
  } else if (EqualsNoCase(MediaType(type), "application/xop+xml")) {
    // XOP bodies use the multipart path with the full Content-Type, so their boundary is read from
    // the same value.
    DecodeMultipart(type, data, length);
  }
}

// Stores file parts under the socket's AttachFolder property, or with a null folder when there is
// no socket. It replaces any earlier parser in m_pMultipart and returns a pointer that
// m_pMultipart still owns.
MultipartParser* NetInput::NewParser() {
  const char* folder = m_pSocket != nullptr ? m_pSocket->GetProperty("AttachFolder") : nullptr;
  m_pMultipart = std::make_unique<MultipartParser>(folder);
  return m_pMultipart.get();
}

// Parses a whole buffered body. An existing parser is reused after Clear. A missing boundary
// leaves the body untouched, and the method returns true in every case.
bool NetInput::DecodeMultipart(const char* contentType, char* data, int length) {
  const std::string_view boundary = BoundaryOf(contentType != nullptr ? contentType : "");
  if (boundary.empty()) return true;
  MultipartParser* parser = m_pMultipart ? m_pMultipart.get() : NewParser();
  parser->Clear();
  // The delimiter is the boundary with "--" in front, so "boundary=abc" gives "--abc".
  parser->SetBoundary(("--" + std::string(boundary)).c_str());
  // Leading CR and LF bytes are skipped so that the parser sees the delimiter line first.
  while (length > 0 && (*data == '\r' || *data == '\n')) {
    ++data;
    --length;
  }
  parser->ParseStream(reinterpret_cast<unsigned char*>(data), static_cast<unsigned>(length));
  SetMultipartVariables();
  return true;
}

// Feeds one piece of a body that arrives in pieces. The first call creates the parser and sets its
// boundary from Content-Type. Later calls continue the same parser state, since nothing is cleared
// here, and no variables are set.
bool NetInput::DecodeMultipartStream(char* data, int length) {
  if (!m_pMultipart) {
    NewParser();
    const char* type = Fields().type;
    const std::string_view boundary = BoundaryOf(type != nullptr ? type : "");
    if (!boundary.empty()) m_pMultipart->SetBoundary(("--" + std::string(boundary)).c_str());
  }
  if (data != nullptr && length > 0)
    m_pMultipart->ParseStream(reinterpret_cast<unsigned char*>(data),
                              static_cast<unsigned>(length));
  return true;
}

// Each named part becomes a variable. A part stored as a file sets both name and "_attach_" + name
// to its path, for example doc=P and _attach_doc=P. Other parts set their text with trailing CR
// and LF trimmed.
void NetInput::SetMultipartVariables() {
  if (!m_pMultipart) return;
  const unsigned count = m_pMultipart->getLength();
  for (unsigned index = 0; index < count; ++index) {
    MultipartEntry* entry = (*m_pMultipart)[index];
    const char* name = entry != nullptr ? entry->GetName() : nullptr;
    if (name == nullptr || *name == '\0') continue;
    // Checked before the stored-file branch, so a sender's part name cannot collide with the
    // _attach_ variables set below.
    if (IsStoredFileName(name)) {
      Debug("NetInput::SetMultipartVariables")
          .logerror("NetInput", __LINE__,
                    "NetInput - multipart part \"%s\" dropped: names beginning with "
                    "\"_attach_\" are kept for stored files\n",
                    name);
      continue;
    }
    const char* path = entry->GetHeader("FullPath");
    if (path != nullptr && *path != '\0') {
      Set(name, path, 0);
      Set(("_attach_" + std::string(name)).c_str(), path, 0);
      continue;
    }
    const unsigned char* content = entry->GetContent();
    // The content is read as NUL-terminated text and copied, so trimming works on the copy and not
    // on the parser's part.
    std::string text(content != nullptr ? reinterpret_cast<const char*>(content) : "");
    TrimRight(text.data(), "\r\n");
    Set(name, text.c_str(), 0);
  }
}

// Parses a whole DIME message, reusing m_pDime after Clear. On failure it returns false and leaves
// the content unchanged. On success record 0 replaces the content when present, and the other
// records stay in m_pDime.
bool NetInput::DecodeDime(char* data, int length) {
  Debug debug("NetInput::DecodeDime");
  if (m_pDime)
    m_pDime->Clear();
  else
    m_pDime = std::make_unique<DimeMsg>(kDimeChunkSize);
  // A non-positive length is passed as 0.
  if (!m_pDime->ParseMessage(data, length > 0 ? static_cast<uint64_t>(length) : 0)) {
    debug.logerror("NetInput", __LINE__,
                   "NetInput::DecodeDime - the body is not a whole DIME message (%d bytes)\n",
                   length);
    return false;
  }
  unsigned long record_length = 0;
  const unsigned char* primary = m_pDime->GetRecord(0u, record_length);
  if (primary != nullptr) ReplaceContent(reinterpret_cast<const char*>(primary), record_length);
  return true;
}
