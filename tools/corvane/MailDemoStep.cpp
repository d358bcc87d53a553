// The demo's mail step: a mail queued into an outbox while no server answers, then flushed.
#include "MailDemoStep.h"

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "wirelane/mail/SMTPSock.h"
#include "wirelane/sockets/CSocket.h"

namespace corvanetool {

namespace {

// Answers one SMTP session on the listener and keeps the message data.
void ReceiveOne(CSocket& listener, std::string& data) {
  std::unique_ptr<CSocket> peer(listener.Accept());
  if (!peer) return;
  peer->SetTimeOut(SO_RCVTIMEO, 10000);
  const auto say = [&peer](const char* line) { peer->Write(line); };
  say("220 corvane-demo ESMTP\r\n");
  std::string line;
  while (peer->ReadLine(line) > 0) {
    if (line.rfind("DATA", 0) == 0) {
      say("354 end with a dot\r\n");
      while (peer->ReadLine(line) > 0 && line != ".\r\n") data += line;
      say("250 queued\r\n");
    } else if (line.rfind("QUIT", 0) == 0) {
      say("221 bye\r\n");
      return;
    } else {
      say("250 ok\r\n");
    }
  }
}

}  // namespace

std::string RunMailDemoStep(const std::string& outbox, std::string& failure) {
  std::error_code ignored;
  std::filesystem::create_directories(outbox, ignored);
  {
    // Port 1 on loopback refuses at once, as a mail server that is down.
    SMTPSock client("demo@corvane.test", "127.0.0.1:1", nullptr, nullptr, outbox.c_str());
    client.AddHeader("Content-Type", "text/plain; charset=UTF-8");
    if (client.SendMail("Corvane demo", "you@corvane.test", nullptr, nullptr, "Hello from the demo.\n") ==
        0) {
      failure = "a closed port accepted the mail";
      return "";
    }
  }
  std::size_t queued = 0;
  for (const auto& entry : std::filesystem::directory_iterator(outbox, ignored)) {
    (void)entry;
    ++queued;
  }
  if (queued != 1) {
    failure = std::to_string(queued) + " files in the outbox instead of one";
    return "";
  }
  CSocket listener;
  if (listener.Listen("127.0.0.1", 0) != 0) {
    failure = "no loopback port for the receiver";
    return "";
  }
  listener.SetTimeOut(SO_RCVTIMEO, 10000);  // Accept gives up if the replay never connects
  std::string data;
  std::thread receiver([&listener, &data] { ReceiveOne(listener, data); });
  SMTPSock replayer(nullptr, ("127.0.0.1:" + std::to_string(listener.GetLocalPort())).c_str());
  replayer.SendOutbox(outbox.c_str(), nullptr, 3);
  receiver.join();
  if (!std::filesystem::is_empty(outbox, ignored) || data.find("Subject: Corvane demo") == std::string::npos)
    failure = "the queued mail did not reach the receiver";
  return "queued while the server was down, flushed to 127.0.0.1:" +
         std::to_string(listener.GetLocalPort());
}

}  // namespace corvanetool
