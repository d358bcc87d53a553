// SMTPSock: greeting (HELO, or EHLO with STARTTLS and AUTH when credentials are set) and TLS.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "sealvault/Debug.h"
#include "sealvault/Encoder.h"
#include "sealvault/SChannel.h"
#include "wirelane/mail/SMTPSock.h"
#include "wirelane/mail/SmtpTextInternal.h"

namespace {

constexpr char kLogTag[] = "SMTPSock";

std::string Base64(std::string_view bytes) {
  Encoder encoder("base64");
  int length = static_cast<int>(bytes.size());
  // length goes in as the input size and comes back as the encoded length.
  const char* text = encoder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), &length);
  return text != nullptr ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The words of the EHLO reply line that starts with keyword ("AUTH" gives
// its mechanisms), or "" when no line does; found tells whether one did.
std::string ExtensionLine(const std::string& extensions, const std::string& keyword, bool& found) {
  found = false;
  std::size_t start = 0;
  while (start < extensions.size()) {
    std::size_t end = extensions.find('\n', start);
    if (end == std::string::npos) end = extensions.size();
    // Each reply line starts with the code and a separator, as in "250-AUTH PLAIN LOGIN", so
    // matching starts at the fifth character.
    if (end - start > 4) {
      const std::string line = extensions.substr(start + 4, end - start - 4);
      // The keyword must end at line end, blank, CR or "=", so "AUTH" does not match "AUTHX";
      // "250-AUTH PLAIN LOGIN\r" yields " PLAIN LOGIN\r ".
      if (line.compare(0, keyword.size(), keyword) == 0 &&
          (line.size() == keyword.size() || line[keyword.size()] == ' ' ||
           line[keyword.size()] == '\r' || line[keyword.size()] == '=')) {
        found = true;
        return " " + line.substr(keyword.size()) + " ";
      }
    }
    start = end + 1;
  }
  return "";
}

bool Offers(const std::string& extensions, const std::string& keyword) {
  bool found = false;
  ExtensionLine(extensions, keyword, found);
  return found;
}

bool OffersMechanism(const std::string& extensions, const std::string& mechanism) {
  bool found = false;
  std::string words = ExtensionLine(extensions, "AUTH", found);
  // CR and "=" become blanks so "AUTH=LOGIN" works too, and the surrounding blanks make a
  // mechanism match only as a whole word.
  for (char& c : words)
    if (c == '\r' || c == '=') c = ' ';
  return words.find(" " + mechanism + " ") != std::string::npos;
}

}  // namespace

int SMTPSock::WriteData(unsigned int descriptor, const char* data, unsigned int length) {
  // Writes use tls_ only while GetBufferOutput returns 0; reads use it whenever it exists.
  if (tls_ && GetBufferOutput() == 0) return tls_->Write(data, length);
  return SSLSocket::WriteData(descriptor, data, length);
}

int SMTPSock::ReadData(unsigned int descriptor, char* buffer, unsigned int size) {
  if (tls_) return tls_->Read(buffer, size);
  return SSLSocket::ReadData(descriptor, buffer, size);
}

bool SMTPSock::OpenTlsChannel() {
  Debug d("SMTPSock::StartTls");
  // Bytes that arrived before the handshake were sent in the clear and could
  // be an attacker's; a client must not read them as part of the TLS session.
  if (BufferedInputLength() != 0) {
    d.logerror(kLogTag, __LINE__, "SMTP server sent data before the TLS handshake\n");
    return false;
  }
  // The channel gets a descriptor of its own; tls_ is set only after a good handshake, so a
  // failure leaves I/O on the plain socket.
  const int copy = ::dup(static_cast<int>(GetFd()));
  if (copy < 0) return false;
  auto channel = std::make_unique<SChannel>(static_cast<unsigned>(copy), nullptr, 0, 0, false, nullptr);
  // The extra CA is added before the handshake so it counts for this verification against server_.
  if (!ca_file_.empty()) SChannel::AddTrustedCA(ca_file_.c_str());
  if (channel->ConnectSSL(server_.c_str()) != 0) {
    d.logerror(kLogTag, __LINE__, "TLS handshake with %s failed\n", server_.c_str());
    return false;
  }
  tls_ = std::move(channel);
  return true;
}

int SMTPSock::Greet() {
  if (user_.empty()) {
    // Without credentials only HELO is sent and no extensions are kept.
    if (!SendCommand(std::string("HELO ") + local_host_ + "\r\n") || GetResponseCode() != 250) {
      PrintError("SMTP server error");
      return -1;
    }
    return 0;
  }
  const std::string ehlo = std::string("EHLO ") + local_host_ + "\r\n";
  if (!SendCommand(ehlo) || GetResponseCode() != 250) {
    PrintError("SMTP server error");
    return -1;
  }
  extensions_ = Upper(last_reply_);
  // tls_ or a certificate text means the session is already encrypted, so no STARTTLS is needed.
  const bool secure = tls_ != nullptr || GetCert() != nullptr;
  if (!secure) {
    if (!Offers(extensions_, "STARTTLS")) {
      PrintError("SMTP server %s offers no STARTTLS; credentials are not sent over a plain "
                 "connection\n",
                 server_.c_str());
      return -1;
    }
    if (StartTls() != 0) return -1;
    // EHLO is repeated after STARTTLS so extensions_, and the AUTH mechanisms in it, come from the
    // encrypted session.
    if (!SendCommand(ehlo) || GetResponseCode() != 250) {
      PrintError("SMTP server error");
      return -1;
    }
    extensions_ = Upper(last_reply_);
  }
  return Authenticate();
}

int SMTPSock::StartTls() {
  if (!SendCommand("STARTTLS\r\n") || GetResponseCode() != 220) {
    PrintError("SMTP server %s refused STARTTLS\n", server_.c_str());
    return -1;
  }
  if (!OpenTlsChannel()) {
    PrintError("TLS handshake with SMTP server %s failed\n", server_.c_str());
    return -1;
  }
  return 0;
}

int SMTPSock::Authenticate() {
  Debug d("SMTPSock::Authenticate");
  int code = -1;
  // PLAIN wins over LOGIN; its secret is an empty authorization identity, NUL, user, NUL,
  // password, sent in one command.
  if (OffersMechanism(extensions_, "PLAIN")) {
    d.print("AUTH PLAIN as %s\n", smtptext::Printable(user_).c_str());
    std::string secret;
    secret += '\0';
    secret += user_;
    secret += '\0';
    secret += password_;
    std::string command = "AUTH PLAIN " + Base64(secret) + "\r\n";
    code = SendCommand(command) ? GetResponseCode() : -1;
    // The plain copies of the password are overwritten once the reply is read.
    std::fill(secret.begin(), secret.end(), '\0');
    std::fill(command.begin(), command.end(), '\0');
  } else if (OffersMechanism(extensions_, "LOGIN")) {
    d.print("AUTH LOGIN as %s\n", smtptext::Printable(user_).c_str());
    code = SendCommand("AUTH LOGIN\r\n") ? GetResponseCode() : -1;
    // LOGIN needs a 334 before both the user name and the password; any other code ends the
    // exchange in the 235 check below.
    if (code == 334) code = SendCommand(Base64(user_) + "\r\n") ? GetResponseCode() : -1;
    if (code == 334) {
      std::string answer = Base64(password_) + "\r\n";
      code = SendCommand(answer) ? GetResponseCode() : -1;
      std::fill(answer.begin(), answer.end(), '\0');
    }
  } else {
    PrintError("SMTP server %s offers neither AUTH PLAIN nor AUTH LOGIN\n", server_.c_str());
    return -1;
  }
  if (code != 235) {
    PrintError("SMTP server %s refused the credentials of %s (reply %d)\n", server_.c_str(),
               smtptext::Printable(user_).c_str(), code);
    return -1;
  }
  return 0;
}
