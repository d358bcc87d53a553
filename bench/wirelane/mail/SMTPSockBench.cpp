// SMTPSock against libcurl sending to postfix's smtp-sink: small mails and mails with a 1 MB attachment.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "wirelane/mail/SMTPSock.h"
#include "wirelane/sockets/SocketStartup.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults for the two mail counts; the first and second command-line arguments override them,
// with at least 10 each.
constexpr int kDefaultSmallMails = 2000;
constexpr int kDefaultLargeMails = 100;

// Repeats a numbered sentence until the text reaches size, then cuts it to size - 2 and appends
// CRLF, so the result is exactly size bytes and ends in a line break. size must be at least 2.
std::string Body(std::size_t size) {
  std::string body;
  while (body.size() < size) body += "The quick brown fox jumps over the lazy dog, line " +
                                     std::to_string(body.size() / 64) + ".\r\n";
  body.resize(size - 2);
  return body + "\r\n";
}

// Read position for ReadUpload; text is not owned and must outlive the transfer.
struct Upload {
  const std::string* text;
  std::size_t sent = 0;
};

// libcurl read callback: it copies as much of the rest as fits into the buffer. Once everything is
// sent it returns 0, which ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  const std::size_t room = size * count;
  const std::size_t left = upload->text->size() - upload->sent;
  const std::size_t taken = std::min(room, left);
  std::memcpy(buffer, upload->text->data() + upload->sent, taken);
  upload->sent += taken;
  return taken;
}

// One mail through a fresh libcurl handle; true when the server took it.
bool CurlSend(const std::string& url, const std::string& message, const std::string* attachment) {
  CURL* curl = curl_easy_init();
  curl_slist* recipients = curl_slist_append(nullptr, "<you@example.net>");
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  Upload upload{&message};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<me@example.org>");
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  // Without an attachment the prepared message, headers included, is uploaded as is; with one,
  // libcurl builds the MIME message from these headers and parts.
  if (attachment == nullptr) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  } else {
    headers = curl_slist_append(headers, "Subject: Bench");
    headers = curl_slist_append(headers, "From: me@example.org");
    headers = curl_slist_append(headers, "To: you@example.net");
    mime = curl_mime_init(curl);
    curl_mimepart* text = curl_mime_addpart(mime);
    // Here message is the bare body, since Compare passes the body when there is an attachment.
    curl_mime_data(text, message.c_str(), CURL_ZERO_TERMINATED);
    curl_mime_type(text, "text/html");
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_filedata(file, attachment->c_str());
    curl_mime_type(file, "application/octet-stream");
    curl_mime_encoder(file, "base64");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  }
  const bool sent = curl_easy_perform(curl) == CURLE_OK;
  // Frees in the reverse order of creation; the mime and header pointers stay null on the plain
  // path.
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  return sent;
}

// Mails per second of each client, and the number of sends that failed for either client.
struct Figures {
  double smtpsock_rate = 0;
  double curl_rate = 0;
  int failures = 0;
};

// Alternates rounds of both clients so drifts of the machine hit both alike.
Figures Compare(int port, int mails, const std::string& body, const std::string* attachment) {
  const std::string server = "127.0.0.1:" + std::to_string(port);
  // The URL path is the domain libcurl announces in its greeting to the server.
  const std::string url = "smtp://" + server + "/bench.example";
  // The same header lines SMTPSock writes, so both send the same bytes.
  const std::string message =
      "Date: Sun, 13 Dec 2026 00:00:00 +0000\r\nFrom: me@example.org\r\nSender: me@example.org\r\n"
      "Reply-to: me@example.org\r\nSubject: Bench\r\nTo: you@example.net\r\nMime-Version: 1.0\r\n"
      "Content-Type: text/html; charset=ISO-8859-1\r\n"
      "X-Mailer: <Corvane Private Mail Agent 3.1>\r\n\r\n" +
      body;
  Figures figures;
  Clock::duration ours{};
  Clock::duration theirs{};
  const int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    // Spreads the mails over the rounds with the remainder going to the first rounds: 2005 mails
    // give 201 in rounds 0 to 4 and 200 in the rest.
    const int count = mails / rounds + (round < mails % rounds ? 1 : 0);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      // A new client per mail means one connection per mail, matching CurlSend.
      SMTPSock client("me@example.org", server.c_str());
      if (attachment != nullptr) client.AddAttach(attachment->c_str(), nullptr);
      // Any nonzero result counts as a failure.
      if (client.SendMail("Bench", "you@example.net", nullptr, nullptr, body.c_str()) != 0)
        ++figures.failures;
    }
    ours += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < count; ++i)
      if (!CurlSend(url, attachment != nullptr ? body : message, attachment)) ++figures.failures;
    theirs += Clock::now() - start;
  }
  // Rates cover the time of all rounds; a failed send still counts toward the mails.
  figures.smtpsock_rate = mails / std::chrono::duration<double>(ours).count();
  figures.curl_rate = mails / std::chrono::duration<double>(theirs).count();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // The minimum of 10 gives each of the ten rounds at least one mail.
  const int small_mails = argc > 1 ? std::max(10, std::atoi(argv[1])) : kDefaultSmallMails;
  const int large_mails = argc > 2 ? std::max(10, std::atoi(argv[2])) : kDefaultLargeMails;
  const int port = corvanebench::FreePort();
  // The process id in the name keeps concurrent runs from sharing a log.
  const std::string log = "/tmp/corvane-smtp-sink-" + std::to_string(::getpid()) + ".log";
  std::vector<std::string> args = {"/usr/sbin/smtp-sink"};
  // smtp-sink refuses to keep root's privileges after binding its port.
  if (::geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
  // The listen address and the backlog argument of smtp-sink.
  args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "256"});
  const pid_t sink = corvanebench::StartProgram(args, log);
  if (sink <= 0 || !corvanebench::WaitForPort(port)) {
    std::fprintf(stderr, "smtp-sink did not start (see %s)\n", log.c_str());
    // Kills a sink that started but never opened its port.
    if (sink > 0) ::kill(sink, SIGKILL);
    return 1;
  }
  const std::string attachment = "/tmp/corvane-smtp-bench-" + std::to_string(::getpid()) + ".bin";
  {
    std::string bytes(1024 * 1024, '\0');
    // A fixed byte pattern, so every run attaches the same megabyte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(attachment, std::ios::binary) << bytes;
  }
  WSAStartup(0x0202, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Figures small = Compare(port, small_mails, Body(2048), nullptr);
  // The same 2 KB body, now sent with the attachment.
  const Figures large = Compare(port, large_mails, Body(2048), &attachment);
  std::printf("%d mails of 2 KB, one connection each, to smtp-sink\n", small_mails);
  std::printf("  SMTPSock %8.0f mails/s   libcurl %8.0f mails/s   SMTPSock/libcurl %.2f (target >= 1.00)%s\n",
              small.smtpsock_rate, small.curl_rate, small.smtpsock_rate / small.curl_rate,
              small.failures != 0 ? "  FAILURES" : "");
  std::printf("%d mails with a 1 MB attachment\n", large_mails);
  std::printf("  SMTPSock %8.1f mails/s   libcurl %8.1f mails/s   SMTPSock/libcurl %.2f (target >= 1.00)%s\n",
              large.smtpsock_rate, large.curl_rate, large.smtpsock_rate / large.curl_rate,
              large.failures != 0 ? "  FAILURES" : "");
  curl_global_cleanup();
  WSACleanup();
  ::kill(sink, SIGTERM);
  ::waitpid(sink, nullptr, 0);
  ::unlink(attachment.c_str());
  ::unlink(log.c_str());
  // Any failed send from either comparison makes the exit status 1.
  return small.failures + large.failures != 0 ? 1 : 0;
}
