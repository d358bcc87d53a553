// Reading mail for the "pop3" verb: encoded header words and the attachments of a fetched message.
#pragma once

#include <string>
#include <vector>

class PopMessage;

namespace corvanetool {

// Decodes the RFC 2047 encoded words of a header value ("=?UTF-8?B?...?="
// and "=?...?Q?...?="), dropping the blanks between two encoded words; the
// bytes are given as they are (UTF-8 for UTF-8 words). Text that is not an
// encoded word, or a word that does not decode, stays as it is.
std::string DecodeHeaderWords(const std::string& value);

// True when name may become a file name in a folder of the user's: not
// empty, not "." or "..", no "/", "\" or control characters.
bool IsSafeAttachmentName(const std::string& name);

// One attachment found in a message: its file name as the sender gave it
// (header words decoded) and its decoded bytes.
struct Attachment {
  std::string name;
  std::string bytes;
};

// The attachments of message: the parts of a top-level multipart body that
// carry a file name (Content-Disposition filename= or Content-Type name=),
// or the whole body of a single-part message that carries one; decoded from
// base64 or quoted-printable. Parts that do not decode are left out with a
// note in problems.
std::vector<Attachment> FindAttachments(PopMessage& message, std::vector<std::string>& problems);

}  // namespace corvanetool
