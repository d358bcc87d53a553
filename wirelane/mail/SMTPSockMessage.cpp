// SMTPSock: the header block, the MIME body with attachments, and the data-phase bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/MediaTypes.h"
#include "common/NoCase.h"
#include "common/SystemFunctions.h"
#include "common/TextFunctions.h"
#include "sealvault/Encoder.h"
#include "wirelane/mail/SMTPSock.h"
#include "wirelane/mail/SmtpTextInternal.h"

namespace {

// English names indexed with % 7 and % 12 keep the Date line independent of the locale and inside
// the tables.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Size of the buffer handed to MakeRandomDigits; the same text is the boundary parameter and,
// after "--", the delimiter line that BuildBody writes.
constexpr int kBoundaryDigits = 76;

std::string DateLine() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is seconds east of UTC, split into sign and magnitude for ±hhmm: 19800 s gives 330
  // minutes and "+0530", -18000 s gives "-0500".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char line[96];
  std::snprintf(line, sizeof line, "Date: %s, %.2d %s %.2d %.2d:%.2d:%.2d %c%02ld%02ld\n",
                kWeekdays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return line;
}

// One header line "name: value" with CR and LF in the value flattened and
// long lines folded.
std::string HeaderLine(const char* name, std::string_view value) {
  return smtptext::FoldHeaderLine(std::string(name) + ": " + smtptext::OneLine(value));
}

// An attachment's file name as the quoted parameter may carry it.
std::string QuotedFileName(const char* path) {
  // Quotes and backslashes become "_" so the name cannot close or escape the quoted filename
  // parameter: a"b.txt gives a_b.txt.
  std::string name = smtptext::OneLine(GetPathFileName(path));
  for (char& c : name)
    if (c == '"' || c == '\\') c = '_';
  return name;
}

bool IsControlEntry(const char* key, bool attachments) {
  // A multipart message's own encoding is 7bit; the caller's transfer
  // encoding belongs to the first part.
  return attachments && corvane::EqualsNoCase(key, "Content-Transfer-Encoding");
}

}  // namespace

char* SMTPSock::BuildHeader(const char* subject, const char* to, const char* cc, std::string& out) {
  out = DateLine();
  // AnonymousSender replaces the generated From line and adds Return-Path; it is removed so the
  // entry loop below does not write it again. A caller's From entry suppresses the generated From
  // line.
  const char* anonymous = GetHeader("AnonymousSender");
  const std::string sender = GetSender() != nullptr ? GetSender() : "";
  if (anonymous != nullptr) {
    const std::string value = anonymous;
    out += HeaderLine("From", value);
    out += HeaderLine("Return-Path", "<" + value + ">");
    headers_->remove("AnonymousSender");
  } else if (GetHeader("From") == nullptr) {
    out += HeaderLine("From", from_ ? *from_ : sender);
  }
  out += HeaderLine("Sender", sender);
  out += HeaderLine("Reply-to", sender);
  if (subject != nullptr) out += HeaderLine("Subject", subject);
  // AnonymousReceiver takes the place of the to list in the To line only, and is likewise removed
  // after use.
  if (const char* receiver = GetHeader("AnonymousReceiver"); receiver != nullptr) {
    const std::string value = receiver;
    out += HeaderLine("To", value);
    headers_->remove("AnonymousReceiver");
  } else {
    out += HeaderLine("To", to != nullptr ? to : "");
  }
  if (cc != nullptr && *cc != '\0') out += HeaderLine("Cc", cc);
  out += "Mime-Version: 1.0\n";
  // Attachments give multipart/mixed with a fresh boundary; the caller's Content-Type moves to
  // first_part_type_ to describe the body part. BuildBody reads both, so BuildHeader must run
  // first.
  const bool with_attachments = attachments_ && attachments_->GetItemCount() > 0;
  first_part_type_.clear();
  if (with_attachments) {
    char digits[kBoundaryDigits];
    MakeRandomDigits(digits, kBoundaryDigits);
    boundary_ = std::string("--") + digits + "\n";
    out += std::string("Content-Type: multipart/mixed; boundary=") + digits + "\n";
    if (const char* type = GetHeader("Content-Type"); type != nullptr) {
      first_part_type_ = type;
      headers_->remove("Content-Type");
    }
  } else if (GetHeader("Content-Type") == nullptr) {
    out += "Content-Type: text/html; charset=ISO-8859-1\n";
  }
  if (headers_) {
    // Entries are walked by slot, so two entries of one name give two lines;
    // Content-Transfer-Encoding is held back for multipart.
    for (unsigned i = 0; i < headers_->GetCount(); ++i) {
      const char* key = headers_->GetKey(i);
      const char* value = headers_->Get(i);
      if (key == nullptr || value == nullptr || IsControlEntry(key, with_attachments)) continue;
      // A name that could end the line or the field is not a header name.
      if (smtptext::HasControl(key) || std::strpbrk(key, ": ") != nullptr) continue;
      out += HeaderLine(key, value);
    }
  }
  // The CR LF after X-Mailer and the empty CR LF line close the header block.
  out += "X-Mailer: <Corvane Private Mail Agent 3.1>\r\n\r\n";
  return out.data();
}

char* SMTPSock::EncodingContent(const char* text, int length) {
  const char* encoding = GetHeader("Content-Transfer-Encoding");
  std::string appended;
  // Only six characters are compared, so any value starting with "base64" in any case selects
  // base64; quoted-printable must match whole, and other values append the text unchanged.
  if (encoding != nullptr && corvane::EqualsNoCase(std::string_view(encoding).substr(0, 6), "base64")) {
    smtptext::AppendBase64Lines(appended, std::string_view(text, static_cast<std::size_t>(length)));
  } else if (encoding != nullptr && corvane::EqualsNoCase(encoding, "quoted-printable")) {
    smtptext::AppendQuotedPrintable(appended, std::string_view(text, static_cast<std::size_t>(length)));
  } else {
    appended.assign(text, static_cast<std::size_t>(length));
  }
  message_->Append(appended.data(), static_cast<int>(appended.size()));
  // The result is the whole buffer, header and earlier parts included.
  return const_cast<char*>(message_->GetBuffer());
}

char* SMTPSock::BuildBody(const char* header, const char* body, bool withoutHeader) {
  // Created on first use and emptied on every call, so the buffer holds only this message.
  if (!message_) message_ = std::make_unique<CBuffer>();
  message_->Clear();
  if (!withoutHeader && header != nullptr) *message_ += header;
  const char* text = body != nullptr ? body : "";
  const int length = static_cast<int>(std::strlen(text));
  if (!attachments_ || attachments_->GetItemCount() == 0) return EncodingContent(text, length);
  *message_ += boundary_.c_str();
  if (const char* encoding = GetHeader("Content-Transfer-Encoding"); encoding != nullptr)
    *message_ += ("Content-Transfer-Encoding: " + smtptext::OneLine(encoding) + "\n").c_str();
  if (!first_part_type_.empty())
    *message_ += ("Content-Type: " + smtptext::OneLine(first_part_type_) + "\n\n").c_str();
  else
    *message_ += "Content-Type: text/html\n\n";
  EncodingContent(text, length);
  *message_ += "\n";
  // Each slot holds the content type as key and the path as value; an empty type falls back to the
  // type of the path, and the shown name is looked up by slot number.
  for (unsigned i = 0; i < attachments_->GetCount(); ++i) {
    const char* type = attachments_->GetKey(i);
    const char* path = attachments_->Get(i);
    if (type == nullptr || path == nullptr) continue;
    // Each part opens with two newlines and the delimiter; after the loop the closing delimiter is
    // boundary_ without its newline plus "--", e.g. "--4711\n" gives "--4711--".
    std::string part = "\n\n" + boundary_;
    const auto named = attachment_names_.find(static_cast<int>(i));
    part += "Content-Disposition: attachment;filename=\"" +
            QuotedFileName(named != attachment_names_.end() ? named->second.c_str() : path) + "\"\n";
    part += "Content-Transfer-Encoding: base64\n";
    part += "Content-Type: " + smtptext::OneLine(*type != '\0' ? type : GetContentType(path)) + "\n\n";
    *message_ += part.c_str();
    Encoder encoder("base64");
    int encoded_length = 0;
    const char* encoded = encoder.EncodeFile(path, &encoded_length);
    if (encoded != nullptr) message_->Append(encoded, encoded_length);
    *message_ += "\n";
  }
  *message_ += (boundary_.substr(0, boundary_.size() - 1) + "--\n").c_str();
  return const_cast<char*>(message_->GetBuffer());
}

void SMTPSock::ConvertToQuotedPrintable(char character, int* lineLength, char* out) {
  const auto c = static_cast<unsigned char>(character);
  out[0] = '\0';
  // CR is dropped and LF reset the count, so a CR LF pair yields one line end.
  if (c == '\r') return;
  if (c == '\n') {
    std::strcpy(out, "\n");
    *lineLength = 0;
    return;
  }
  // Bytes above 126, "=" and everything below 33, space and tab included, become =XX: "=" gives
  // "=3D" and adds 3.
  if (c > 126 || c == '=' || c < 33) {
    std::snprintf(out, 4, "=%02X", c);
    *lineLength += 3;
  } else {
    out[0] = static_cast<char>(c);
    out[1] = '\0';
    *lineLength += 1;
  }
  // Past 71 characters a soft break "=\n" follows; "=XX=\n" plus NUL is the 6-byte limit of out.
  if (*lineLength > 71) {
    std::strcat(out, "=\n");
    *lineLength = 0;
  }
}

int SMTPSock::SendTransFormData(char* message) {
  // A write shorter than the whole data phase counts as failure.
  const std::string wire = smtptext::DataPhase(message != nullptr ? message : "");
  return Write(wire.data(), static_cast<unsigned>(wire.size())) == static_cast<int>(wire.size())
             ? 0
             : -1;
}
