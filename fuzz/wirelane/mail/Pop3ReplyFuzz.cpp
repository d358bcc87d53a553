// Fuzz target: a POP3 server's byte stream read by CPop3Client, and message lines parsed and
// decoded.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sealvault/Debug.h"
#include "wirelane/mail/Pop3Client.h"
#include "wirelane/mail/Pop3QuotedPrintable.h"
#include "wirelane/mail/PopMessage.h"

namespace {

// Set once in LLVMFuzzerInitialize and reused by every run: each run accepts exactly one client
// connection on this listener.
int g_listener = -1;
int g_port = 0;
std::string g_base;

// Plays the input as everything the server says, then closes.
void Serve(const uint8_t* data, size_t size) {
  const int fd = ::accept(g_listener, nullptr, nullptr);
  if (fd < 0) return;
  for (size_t sent = 0; sent < size;) {
    const ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Debug::SetLogFile("/dev/null");
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the system choose a free loopback port; getsockname reads the chosen port
  // back into address for g_port.
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(g_listener, 4) != 0 ||
      ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  g_port = ntohs(address.sin_port);
  char folder[] = "/tmp/pop3fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  g_base = folder;
  ::mkdir((g_base + "/Data").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client against the input as a server's replies.
  {
    // The input plays the server on its own thread while this thread sends commands, so each
    // client call below reads whichever part of the input comes next.
    std::thread server(Serve, data, size);
    std::string data_file, index_file;
    {
      CPop3Client client(g_base.c_str());
      client.SetTimeout(5);
      if (client.Connect("127.0.0.1", g_port, "user", "pw")) {
        client.Statistics();
        client.List();
        client.GetTop(1, 0);
        client.ReadMessage(1, -1, nullptr, nullptr);
        client.Disconnect();
      }
      // The paths are taken before the client goes out of scope so its files can be removed after
      // the join, and runs do not leave files behind.
      data_file = client.GetDataFilePath();
      index_file = client.GetIndexFilePath();
    }  // the connection closes here, which ends the server's side
    server.join();
    std::remove(data_file.c_str());
    std::remove(index_file.c_str());
  }
  // The same bytes as message lines, then decoded both ways.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* coding : {"quoted-printable", "base64"}) {
    PopMessage message(1);
    // A status line and a coding header come first so that ContentDecoding has a coding to apply.
    message.Parse("+OK 10 octets\r\n", PopMessage::kRetrieve, true);
    message.Parse((std::string("Content-Transfer-Encoding: ") + coding + "\r\n").c_str(),
                  PopMessage::kRetrieve, true);
    bool in_header = true;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(at, end - at);
      // line is never empty because end always lies past at; for "a\r\n\r\nb" the lines are
      // "a\r\n", "\r\n" (which ends the header) and "b".
      if (in_header && (line[0] == '\r' || line[0] == '\n')) in_header = false;
      message.Parse(line.c_str(), PopMessage::kRetrieve, in_header);
      at = end;
    }
    message.ContentDecoding();
    message.GetValue("Subject");
  }
  // The decoder also gets the raw bytes, with no message around them.
  corvane::DecodeQuotedPrintable(text);
  return 0;
}
