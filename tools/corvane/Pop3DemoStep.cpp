// The demo's POP3 step: a data file as CPop3Client saves fetched mail, read back and decoded.
#include "Pop3DemoStep.h"

#include <filesystem>
#include <fstream>

#include "wirelane/mail/Pop3Client.h"

namespace corvanetool {

// A saved RETR reply is written under folder: a "+OK" line, a header, a dot-stuffed line and a
// quoted-printable soft break. It is read back through ReadFile. The details line is returned even
// when a check fails, so callers must look at failure. The data file is left in place.
std::string RunPop3DemoStep(const std::string& folder, std::string& failure) {
  const std::string data = folder + "/pop3-demo.dat";
  std::ofstream(data, std::ios::binary)
      << "+OK 160 octets\r\nFrom: shop@example.org\r\nSubject: Order 12\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nOrderId: 4711\r\n"
         "..dotted line\r\nTotal =3D 12=\r\n..50 EUR\r\n.\r\n";
  CPop3Client client(folder.c_str());
  const unsigned count = client.ReadFile(1, -1, data.c_str());
  PopMessage* message = client.GetMessageA(0);
  if (count != 1 || message == nullptr) {
    failure = std::to_string(count) + " messages read back instead of 1";
    return "nothing read";
  }
  const char* subject = message->GetHeader("Subject");
  const char* order = message->GetValue("OrderId");
  // Subject and OrderId are read before decoding. After decoding, "..dotted" must come back as
  // ".dotted", "=3D" as "=", and "12=\r\n..50" joined into "12.50".
  message->ContentDecoding();
  const std::string body(message->GetBody() ? message->GetBody() : "",
                         static_cast<std::size_t>(message->GetBodyLength()));
  if (subject == nullptr || std::string(subject) != "Order 12" || order == nullptr ||
      std::string(order) != "4711")
    failure = "the header or body values were not read back";
  else if (body.find(".dotted line\r\nTotal = 12.50 EUR") == std::string::npos)
    failure = "the body did not decode: " + body;
  return "1 saved message: Subject \"Order 12\", OrderId 4711, body decoded";
}

}  // namespace corvanetool
