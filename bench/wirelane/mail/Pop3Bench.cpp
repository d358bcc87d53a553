// Benchmark: POP3 retrieval from dovecot by CPop3Client against libcurl with one reused handle.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "bench/support/BenchProcesses.h"
#include "bench/support/RatioReporter.h"
#include "sealvault/Debug.h"
#include "wirelane/mail/Pop3Client.h"

namespace {

// Two mailboxes: "small" holds 1,000 messages of 4 KB, "large" 20 of 5 MB.
constexpr int kSmallCount = 1000;
// MakeMessage stops before a line would pass the size, so each message comes out a little under
// this figure; the check after each run only needs half of it.
constexpr std::size_t kSmallSize = 4 * 1024;
constexpr int kLargeCount = 20;
constexpr std::size_t kLargeSize = 5 * 1024 * 1024;

// State of the single dovecot server, shared by setup, warm-up, both retrieval functions and
// teardown. folder is the temporary root holding mailboxes, configuration, logs and client data;
// pid stays -1 until the server starts, so StopDovecot only signals a started process.
struct Dovecot {
  std::string folder;
  int port = 0;
  pid_t pid = -1;
};
Dovecot g_server;

// A message of about size bytes: a header and lines of 76 printable characters.
std::string MakeMessage(int number, std::size_t size) {
  // For number 1 the header is 47 bytes: 25 for From, 20 for Subject and 2 for the blank line.
  std::string text =
      "From: bench@example.org\r\nSubject: message " + std::to_string(number) + "\r\n\r\n";
  // Seeded with the message number, so a given number always yields the same text.
  std::mt19937 generator(static_cast<unsigned>(number));
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each line adds 78 bytes (76 characters and CRLF) and is appended only if it fits whole. For
  // 4096 bytes and message 1: (4096 - 47) / 78 gives 51 lines, which is 4025 bytes.
  while (text.size() + 78 <= size) {
    // kAlphabet holds exactly 64 characters before its NUL, so the index stays in range.
    for (int i = 0; i < 76; ++i) text += kAlphabet[generator() % 64];
    text += "\r\n";
  }
  return text;
}

// Builds one user's maildir under the server folder with its cur, new and tmp directories, then
// writes messages 1 to count into new.
void Fill(const std::string& user, int count, std::size_t size) {
  const std::string box = g_server.folder + "/mail/" + user;
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(box + sub);
  for (int number = 1; number <= count; ++number) {
    // The temporary stream writes the whole message and closes at the end of the statement.
    std::ofstream(box + "/new/" + std::to_string(1000000 + number) + ".bench", std::ios::binary)
        << MakeMessage(number, size);
  }
}

bool StartDovecot() {
  // mkdtemp replaces the XXXXXX in this writable array and creates the directory.
  char folder[] = "/tmp/pop3bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  g_server.folder = folder;
  // The port is chosen before the configuration is written, because the configuration embeds it.
  g_server.port = corvanebench::FreePort();
  ::chmod(folder, 0755);
  Fill("small", kSmallCount, kSmallSize);
  Fill("large", kLargeCount, kLargeSize);
  // passwd-file entries with the PLAIN scheme; pw is the password both clients log in with.
  std::ofstream(g_server.folder + "/users") << "small:{PLAIN}pw\nlarge:{PLAIN}pw\n";
  const bool root = ::getuid() == 0;
  const passwd* self = ::getpwuid(::getuid());
  // As root, mail is served as nobody:nogroup; otherwise as the invoking user and that user's
  // group id.
  const std::string mail_user = root ? "nobody" : (self != nullptr ? self->pw_name : "nobody");
  const std::string mail_group = root ? "nogroup" : std::to_string(::getgid());
  if (root) {
    // The maildirs were written by root, so they are handed to nobody before dovecot serves them.
    const std::string command = "chown -R nobody:nogroup '" + g_server.folder + "/mail'";
    if (std::system(command.c_str()) != 0) return false;
  }
  const std::string& dir = g_server.folder;
  std::ofstream conf(dir + "/dovecot.conf");
  // Port 0 keeps the imap, imaps, submission and pop3s listeners closed, leaving only the pop3
  // listener on the chosen loopback port.
  conf << "base_dir = " << dir << "/run\nstate_dir = " << dir << "/state\nlog_path = " << dir
       << "/dovecot.log\nprotocols = pop3\nlisten = 127.0.0.1\nssl = no\n"
       << "disable_plaintext_auth = no\nauth_mechanisms = plain\nmail_location = maildir:" << dir
       << "/mail/%u\npop3_uidl_format = %08Xu%08Xv\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << dir
       << "/users\n}\nuserdb {\n  driver = static\n  args = uid=" << mail_user
       << " gid=" << mail_group << " home=" << dir << "/mail/%u\n}\n"
       << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps "
          "{\n"
       << "    port = 0\n  }\n}\nservice submission-login {\n  inet_listener submission {\n"
       << "    port = 0\n  }\n}\nservice pop3-login {\n  inet_listener pop3 {\n    address = "
       << "127.0.0.1\n    port = " << g_server.port
       << "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n";
  // Without root, dovecot's login and internal processes also run as the invoking user.
  if (!root)
    conf << "default_login_user = " << mail_user << "\ndefault_internal_user = " << mail_user
         << "\n";
  // Closing flushes the file before dovecot reads it.
  conf.close();
  // -F keeps dovecot in the foreground, so the returned pid is the server itself, and
  // StopDovecot's SIGTERM and waitpid reach it.
  g_server.pid = corvanebench::StartProgram(
      {::access("/usr/sbin/dovecot", X_OK) == 0 ? "/usr/sbin/dovecot" : "dovecot", "-F", "-c",
       dir + "/dovecot.conf"},
      dir + "/dovecot.out");
  // Success needs both a started process and a port that accepts connections.
  return g_server.pid > 0 && corvanebench::WaitForPort(g_server.port);
}

void StopDovecot() {
  if (g_server.pid > 0) {
    ::kill(g_server.pid, SIGTERM);
    ::waitpid(g_server.pid, nullptr, 0);
  }
  // Errors are ignored so that teardown also finishes after a partial setup; the empty check
  // covers a failed mkdtemp.
  std::error_code ignored;
  if (!g_server.folder.empty()) std::filesystem::remove_all(g_server.folder, ignored);
}

// The client with its message list emptied after each message, as a host
// that handles one message at a time keeps it.
class BenchClient : public CPop3Client {
 public:
  explicit BenchClient(const char* base) : CPop3Client(base) {}
  // Lets the benchmark loops call the base class's Clear.
  void Forget() { Clear(); }
};

// Logs in once, then each iteration retrieves messages 1 to count in order over that one
// connection.
void RetrieveWithClient(benchmark::State& state, const char* user, int count, std::size_t size) {
  const std::string base = g_server.folder + "/client";
  std::filesystem::create_directories(base + "/Data");
  std::size_t bytes = 0;
  // One connection for the whole run, as the reused curl handle keeps one.
  BenchClient client(base.c_str());
  if (!client.Connect("127.0.0.1", g_server.port, user, "pw")) {
    state.SkipWithError("login failed");
    return;
  }
  for (auto _ : state) {
    for (int number = 1; number <= count; ++number) {
      if (!client.Retrieve(number)) {
        state.SkipWithError(client.GetErrorMessage());
        return;
      }
      // The list is emptied after every retrieval, so index 0 always holds the message just
      // retrieved.
      PopMessage* message = client.GetMessageA(0);
      bytes += static_cast<std::size_t>(message->GetTextLength());
      client.Forget();
    }
  }
  client.Disconnect();
  // bytes adds up over all iterations, so one pass of full messages clears this bar; for the small
  // mailbox the bar is 1000 * 4096 / 2 = 2,048,000.
  if (bytes < static_cast<std::size_t>(count) * size / 2) state.SkipWithError("short messages");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// libcurl write callback: it appends the received bytes to the string, and returning the full
// count tells libcurl they were all taken.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One handle serves every retrieval, so libcurl can keep its connection between messages.
void RetrieveWithCurl(benchmark::State& state, const char* user, int count, std::size_t size) {
  CURL* handle = curl_easy_init();
  std::string received;
  curl_easy_setopt(handle, CURLOPT_USERNAME, user);
  curl_easy_setopt(handle, CURLOPT_PASSWORD, "pw");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  // The number after the slash selects the message to retrieve.
  const std::string prefix = "pop3://127.0.0.1:" + std::to_string(g_server.port) + "/";
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int number = 1; number <= count; ++number) {
      // Cleared so received holds only the current message.
      received.clear();
      const std::string url = prefix + std::to_string(number);
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(handle) != CURLE_OK) {
        state.SkipWithError("curl failed");
        // The handle is freed before the early return, because the cleanup at the end is skipped.
        curl_easy_cleanup(handle);
        return;
      }
      bytes += received.size();
    }
  }
  curl_easy_cleanup(handle);
  if (bytes < static_cast<std::size_t>(count) * size / 2) state.SkipWithError("short messages");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Each mailbox is run once by each client with the same counts, so their rates can be compared.
void BM_Pop3Small_Corvane(benchmark::State& state) {
  RetrieveWithClient(state, "small", kSmallCount, kSmallSize);
}
void BM_Pop3Small_Curl(benchmark::State& state) {
  RetrieveWithCurl(state, "small", kSmallCount, kSmallSize);
}
void BM_Pop3Large_Corvane(benchmark::State& state) {
  RetrieveWithClient(state, "large", kLargeCount, kLargeSize);
}
void BM_Pop3Large_Curl(benchmark::State& state) {
  RetrieveWithCurl(state, "large", kLargeCount, kLargeSize);
}
// Wall-clock time: the server's share of the work is part of a retrieval.
BENCHMARK(BM_Pop3Small_Corvane)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Pop3Small_Curl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Pop3Large_Corvane)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Pop3Large_Curl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// dovecot builds its index and size cache at a mailbox's first use; one
// pass over each mailbox first keeps that out of whichever client runs first.
bool WarmUp() {
  // Each mailbox gets its own client; any failure stops main before the benchmarks run.
  const std::string base = g_server.folder + "/client";
  std::filesystem::create_directories(base + "/Data");
  for (const auto& [user, count] : {std::pair<const char*, int>{"small", kSmallCount},
                                    std::pair<const char*, int>{"large", kLargeCount}}) {
    BenchClient client(base.c_str());
    if (!client.Connect("127.0.0.1", g_server.port, user, "pw")) return false;
    for (int number = 1; number <= count; ++number) {
      if (!client.Retrieve(number)) return false;
      client.Forget();
    }
    client.Disconnect();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Debug::SetLogFile("/dev/null");
  // curl_global_init runs before any handle exists and is paired with curl_global_cleanup at the
  // end.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Benchmark flags are taken out of argv before setup.
  benchmark::Initialize(&argc, argv);
  if (!StartDovecot() || !WarmUp()) {
    std::fprintf(stderr, "dovecot did not start\n");
    // Also called after a partial start, to end the server and remove the folder.
    StopDovecot();
    return 1;
  }
  // The reporter keeps each benchmark's rate so the ratios can be printed after all runs.
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  StopDovecot();
  const auto ratio = [&](const char* ours, const char* theirs) {
    const double peer = reporter.Rate(theirs);
    // A libcurl rate that is not positive, such as one from a skipped run, gives a ratio of 0
    // instead of a division by zero.
    return peer > 0 ? reporter.Rate(ours) / peer : 0.0;
  };
  std::printf("POP3 1,000 x 4 KB: CPop3Client / libcurl = %.2fx (target >= 0.9x)\n",
              ratio("BM_Pop3Small_Corvane", "BM_Pop3Small_Curl"));
  std::printf("POP3 20 x 5 MB:    CPop3Client / libcurl = %.2fx (target >= 0.8x)\n",
              ratio("BM_Pop3Large_Corvane", "BM_Pop3Large_Curl"));
  curl_global_cleanup();
  return 0;
}
