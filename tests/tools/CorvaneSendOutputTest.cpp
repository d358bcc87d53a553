// Tests of where "corvane send" puts a reply body: streamed to files and standard output, whole or not at all, with its meter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"
#include "tools/CorvaneProgram.h"
#include "wirelane/http/HttpPeerServers.h"
#include "wirelane/http/ScriptedHttpServer.h"

// posix_spawn below passes this process's environment on to the program.
extern char** environ;

namespace {

using httptest::Request;
using httptest::Response;
using httptest::ScriptedServer;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using corvanetest::Outcome;
using corvanetest::RunCorvane;
using Folder = testsupport::TempFolder;

// Sorted, so a folder's contents compare against a fixed list and a stray temporary file shows.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program run to its end with its standard output in a file and its
// standard error on stderr_fd (the test's own when -1); gives the exit
// status (-1 for a signal) and the peak resident size in kilobytes.
struct Measured {
  // Stays -1 when the program could not start or wait4 failed.
  int status = -1;
  // ru_maxrss as wait4 reports it, in kilobytes on Linux.
  long peak_kb = 0;
};

Measured RunWithUsage(const std::vector<std::string>& args, const std::string& out_path,
                      int stderr_fd = -1) {
  std::vector<std::string> full = {CORVANE_PROGRAM};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into full, which lives until the function returns, so the pointers stay valid
  // through the spawn.
  for (std::string& arg : full) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the program never waits for input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Standard output is truncated first, so a reused path holds only this run's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  pid_t pid = -1;
  Measured measured;
  // posix_spawn returns an error number rather than setting errno, hence strerror(spawned) below.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return measured;
  }
  int status = 0;
  rusage usage{};
  // wait4 both reaps the child and gives its resource use, including peak resident size.
  if (::wait4(pid, &status, 0, &usage) == pid) {
    measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    measured.peak_kb = usage.ru_maxrss;
  }
  return measured;
}

// A file of size bytes whose every 4 KB block starts with its own number,
// so a byte out of place shows.
void WriteNumberedFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, 'x');
  // Blocks are numbered from 0 and a final partial block writes only size - at bytes: for 10,000
  // bytes, blocks 0 and 1 in full and 1,808 bytes of block 2.
  for (size_t at = 0; at < size; at += block.size()) {
    const std::string number = std::to_string(at / block.size()) + "\n";
    // The number never gets shorter from block to block, so each replace covers the previous
    // number entirely.
    block.replace(0, number.size(), number);
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - at)));
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  // Reading 1 MB at a time compares the 256 MB files in bounded memory.
  std::vector<char> one(1 << 20), two(1 << 20);
  while (left && right) {
    left.read(one.data(), static_cast<std::streamsize>(one.size()));
    right.read(two.data(), static_cast<std::streamsize>(two.size()));
    if (left.gcount() != right.gcount() ||
        std::memcmp(one.data(), two.data(), static_cast<size_t>(left.gcount())) != 0)
      return false;
  }
  // True only if both files ended together; two empty files compare equal.
  return left.eof() && right.eof();
}

TEST(CorvaneSendOutputTest, LargeBodiesGoToDiskAndStandardOutputInBoundedMemory) {
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  // 256 MB makes 65,536 numbered blocks.
  constexpr size_t kSize = size_t{256} << 20;
  WriteNumberedFile(nginx.Root() + "/large.bin", kSize);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/large.bin";
  Folder out;

  // A small body first: the program's own footprint, which the large one
  // may exceed only by its buffers.
  std::ofstream(nginx.Root() + "/small.txt") << "small\n";
  // -s keeps the progress meter off so only the transfer is measured.
  const Measured small = RunWithUsage(
      {"send", "-s", "-o", out.Path() + "/small.txt",
       "http://127.0.0.1:" + std::to_string(nginx.PlainPort()) + "/small.txt"},
      "/dev/null");
  ASSERT_EQ(0, small.status);

  const Measured to_file =
      RunWithUsage({"send", "-s", "-o", out.Path() + "/large.bin", url}, "/dev/null");
  ASSERT_EQ(0, to_file.status);
  EXPECT_TRUE(SameFiles(nginx.Root() + "/large.bin", out.Path() + "/large.bin"));
  // 64 * 1024 KB is 64 MB of headroom, a quarter of the body, so holding the whole body in memory
  // fails the check.
  EXPECT_LT(to_file.peak_kb - small.peak_kb, 64 * 1024)
      << "peak " << to_file.peak_kb << " KB against " << small.peak_kb << " KB";

  // Removed so the 256 MB copy is gone before the next run writes another.
  std::filesystem::remove(out.Path() + "/large.bin");
  // Without -o the body goes to standard output, which RunWithUsage sends to a file.
  const Measured to_stdout = RunWithUsage({"send", "-s", url}, out.Path() + "/stdout.bin");
  ASSERT_EQ(0, to_stdout.status);
  EXPECT_TRUE(SameFiles(nginx.Root() + "/large.bin", out.Path() + "/stdout.bin"));
  EXPECT_LT(to_stdout.peak_kb - small.peak_kb, 64 * 1024)
      << "peak " << to_stdout.peak_kb << " KB against " << small.peak_kb << " KB";
}

TEST(CorvaneSendOutputTest, ABodyCutShortLeavesNoFileAndKeepsTheOldOne) {
  // The header announces a megabyte; 100 KB come, then the connection closes.
  ScriptedServer server([](int, const Request&) {
    // 100,000 bytes of the promised 1,048,576, then the script ends and the connection closes.
    return "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(100000, 'a');
  });
  Folder out;
  const std::string target = out.Path() + "/cut.bin";
  Outcome cut = RunCorvane({"send", "-o", target, server.Url("/cut.bin")});
  // Status 18 marks a partial transfer, and nothing may be left in the folder.
  EXPECT_EQ(18, cut.status) << cut.err;
  EXPECT_TRUE(Names(out.Path()).empty()) << "a partial file was left";

  // An existing target must survive a failed transfer untouched.
  out.Write("cut.bin", "the old file\n");
  cut = RunCorvane({"send", "-o", target, server.Url("/cut.bin")});
  EXPECT_EQ(18, cut.status);
  EXPECT_EQ("the old file\n", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"cut.bin"}, Names(out.Path()));

  // Chunked, ending without its last chunk.
  ScriptedServer chunked([](int, const Request&) {
    // One 5-byte chunk and no terminating zero-length chunk.
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  cut = RunCorvane({"send", "-o", out.Path() + "/chunked.txt", chunked.Url("/")});
  EXPECT_EQ(18, cut.status);
  // chunked.txt must not appear; only the old cut.bin remains.
  EXPECT_EQ(std::vector<std::string>{"cut.bin"}, Names(out.Path()));
}

TEST(CorvaneSendOutputTest, FailWithAnErrorStatusWritesNoFile) {
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.PlainPort());
  Folder out;
  // -f turns an HTTP error status into exit 22 without writing the file.
  Outcome missing = RunCorvane({"send", "-f", "-o", out.Path() + "/missing.txt", base + "/missing.txt"});
  EXPECT_EQ(22, missing.status);
  EXPECT_THAT(missing.err, HasSubstr("returned error: 404"));
  EXPECT_TRUE(Names(out.Path()).empty());
  // -O names the file after the URL's last segment in the current folder; no such file may appear
  // there.
  missing = RunCorvane({"send", "-f", "-O", base + "/missing.txt"});
  EXPECT_EQ(22, missing.status);
  EXPECT_FALSE(std::filesystem::exists("missing.txt"));

  // Without -f the error page is saved like any body.
  missing = RunCorvane({"send", "-o", out.Path() + "/missing.txt", base + "/missing.txt"});
  EXPECT_EQ(0, missing.status);
  EXPECT_THAT(ReadFile(out.Path() + "/missing.txt"), HasSubstr("404 Not Found"));
}

TEST(CorvaneSendOutputTest, IncludePutsTheHeadBeforeAStreamedBody) {
  ScriptedServer server([](int, const Request&) {
    return Response("200 OK", "X-Mark: one\r\n", std::string(300000, 'b'));
  });
  Outcome both = RunCorvane({"send", "-i", server.Url("/")});
  ASSERT_EQ(0, both.status) << both.err;
  EXPECT_THAT(both.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  const size_t blank = both.out.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_THAT(both.out.substr(0, blank), HasSubstr("X-Mark: one"));
  // The body follows the head's blank line byte for byte.
  EXPECT_EQ(std::string(300000, 'b'), both.out.substr(blank + 4));

  // With -o the head stays on standard output and the file holds the body.
  Folder out;
  both = RunCorvane({"send", "-i", "-o", out.Path() + "/body", server.Url("/")});
  ASSERT_EQ(0, both.status) << both.err;
  EXPECT_THAT(both.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  // No fragment of the body reaches standard output.
  EXPECT_THAT(both.out, Not(HasSubstr("bbbb")));
  EXPECT_EQ(std::string(300000, 'b'), ReadFile(out.Path() + "/body"));
}

// Runs send with its standard error on a terminal of its own and returns
// what the terminal showed.
std::string TerminalErrors(const std::vector<std::string>& args, const std::string& out_path,
                           int& status) {
  // The program's standard error becomes the slave side of a new terminal, so it writes to a
  // terminal and may draw its meter.
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return {};
  }
  std::string shown;
  // Reads the master side in a thread while the program runs, so its output never fills the
  // terminal's buffer and blocks it.
  std::thread reader([&] {
    char piece[4096];
    for (;;) {
      pollfd wait{master, POLLIN, 0};
      // Gives up after 20 s without output, so a stuck program cannot hang the test.
      if (::poll(&wait, 1, 20000) <= 0) break;
      const ssize_t got = ::read(master, piece, sizeof piece);
      if (got <= 0) break;  // EIO once the program's side is closed
      shown.append(piece, static_cast<size_t>(got));
    }
  });
  status = RunWithUsage(args, out_path, slave).status;
  ::close(slave);
  reader.join();
  ::close(master);
  return shown;
}

TEST(CorvaneSendOutputTest, TheMeterShowsOnATerminalForTransfersOverASecond) {
  // 40 pieces of 10 KB, one every 40 ms: about 1.6 s in all.
  ScriptedServer slow([](int, const Request&, CSocket& peer) {
    // Content-Length 409,600 is the 40 pieces of 10,240 bytes below, which the meter shows as
    // 400k.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 409600\r\n\r\n";
    peer.Write(head.data(), static_cast<unsigned>(head.size()));
    peer.Flush();
    const std::string piece(10240, 'c');
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      // Stops early once the client has gone.
      if (peer.Write(piece.data(), static_cast<unsigned>(piece.size())) <= 0) return;
      peer.Flush();
    }
  });
  Folder out;
  int status = -1;
  std::string shown = TerminalErrors({"send", "-o", out.Path() + "/slow", slow.Url("/")},
                                     "/dev/null", status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(409600u, std::filesystem::file_size(out.Path() + "/slow"));
  // The carriage return redraws the meter in place on one line.
  EXPECT_THAT(shown, HasSubstr("\r100%  400k of  400k"));
  EXPECT_THAT(shown, HasSubstr(" left\r\n")) << "the terminal turns the last \\n into \\r\\n";

  // -s silences it; a quick transfer never shows it.
  shown = TerminalErrors({"send", "-s", "-o", out.Path() + "/slow", slow.Url("/")}, "/dev/null",
                         status);
  EXPECT_EQ(0, status);
  // -s shows nothing even on a terminal.
  EXPECT_EQ("", shown);
  ScriptedServer quick([](int, const Request&) { return Response("200 OK", "", "quick"); });
  shown = TerminalErrors({"send", "-o", out.Path() + "/quick", quick.Url("/")}, "/dev/null",
                         status);
  EXPECT_EQ(0, status);
  // "quick" arrives well within a second, so no meter is drawn.
  EXPECT_EQ("", shown);
}

}  // namespace
