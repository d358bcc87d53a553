// Text helpers of the mail sender: line ends, control characters, header folding, encodings.
#pragma once

#include <string>
#include <string_view>

namespace smtptext {

// text without its trailing CR and LF characters.
std::string WithoutLineEnd(std::string_view text);
// True when text holds a byte below 32 or DEL.
bool HasControl(std::string_view text);
// text with every control byte written as "\xNN", for log lines.
std::string Printable(std::string_view text);
// A header value on one line: every run of CR and LF becomes one blank.
std::string OneLine(std::string_view text);
// line (without line end) folded so no physical line passes 998 characters:
// at the last blank before the limit when there is one, else hard; the
// continuation lines start with a blank. Lines end in "\n".
std::string FoldHeaderLine(std::string_view line);
// Appends the quoted-printable form of text to out (the body rules: soft
// line break "=\r\n" once 72 counted characters are on a line).
void AppendQuotedPrintable(std::string& out, std::string_view text);
// Appends base64 of data in lines of 76 characters, each ended by "\n".
void AppendBase64Lines(std::string& out, std::string_view data);
// The data-phase form of message: every line end (CR LF, LF, lone CR, runs
// of CR before LF) becomes CR LF, a "." starting a line is doubled, and the
// end-of-data line follows.
std::string DataPhase(std::string_view message);
// Percent-encodes the bytes "%", "+", "&", "=" and control bytes.
std::string EncodeOutboxValue(std::string_view text);

}  // namespace smtptext
