// Queue speed against plain baselines: the spool's durable send against write + fdatasync + rename of
// the same bytes, and the Redis carrier against XADD through hiredis directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchProcesses.h"
#include "bench/support/RatioReporter.h"
#include "lineholt/CMsgQueue.h"
#include "platform/ComString.h"

namespace {

constexpr size_t kMessageBytes = 1024;

// A private folder on the file system the spool would use.
const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/corvane-queue-bench-XXXXXX";
    return std::string(::mkdtemp(pattern) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

std::basic_string<unsigned short> Wide(const std::string& text) {
  BSTR converted = corvane::platform::BstrFromUtf8(text);
  std::basic_string<unsigned short> units(converted, converted + SysStringLen(converted));
  SysFreeString(converted);
  return units;
}

// The same bytes the spool writes, made durable the plain way: a fresh file,
// write, fdatasync, close, rename into a second folder.
void BM_WriteFdatasyncRename(benchmark::State& state) {
  const std::string bytes(kMessageBytes + 60, 'x');
  const std::string tmp = Folder() + "/plain/tmp/", fresh = Folder() + "/plain/new/";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(fresh);
  unsigned long long n = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(++n);
    const int fd = ::open((tmp + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0 || ::close(fd) != 0 ||
        ::rename((tmp + name).c_str(), (fresh + name).c_str()) != 0)
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpoolSendMessage(benchmark::State& state) {
  ::setenv("CORVANE_SPOOL", (Folder() + "/spool").c_str(), 1);
  ::unsetenv("CORVANE_QUEUE_URL");
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  std::string body(kMessageBytes, 'x');
  auto name = Wide("bench"), label = Wide("label");
  for (auto _ : state) {
    if (queue.SendMessageA(name.data(), label.data(), reinterpret_cast<unsigned char*>(body.data()),
                           body.size(), 0) == 0)
      state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// redis-server on a free loopback port for the whole run, stopped at exit.
class BenchRedis {
 public:
  BenchRedis() : port_(corvanebench::FreePort()) {
    pid_ = corvanebench::StartProgram(
        {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", Folder()},
        Folder() + "/redis.log");
    ready_ = pid_ > 0 && corvanebench::WaitForPort(port_);
  }
  ~BenchRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

BenchRedis& Redis() {
  static BenchRedis redis;
  return redis;
}

void BM_HiredisXadd(benchmark::State& state) {
  if (!Redis().Ready()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  redisContext* context = redisConnect("127.0.0.1", Redis().Port());
  const std::string body(kMessageBytes, 'x'), label = "label", key = "direct";
  for (auto _ : state) {
    auto* reply = static_cast<redisReply*>(
        redisCommand(context, "XADD %b * label %b body %b", key.data(), key.size(), label.data(),
                     label.size(), body.data(), body.size()));
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) state.SkipWithError("XADD failed");
    if (reply != nullptr) freeReplyObject(reply);
  }
  redisFree(context);
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisSendMessage(benchmark::State& state) {
  if (!Redis().Ready()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  ::setenv("CORVANE_QUEUE_URL", ("redis://127.0.0.1:" + std::to_string(Redis().Port())).c_str(), 1);
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  std::string body(kMessageBytes, 'x');
  auto name = Wide("carried"), label = Wide("label");
  for (auto _ : state) {
    if (queue.SendMessageA(name.data(), label.data(), reinterpret_cast<unsigned char*>(body.data()),
                           body.size(), 0) == 0)
      state.SkipWithError("send failed");
  }
  ::unsetenv("CORVANE_QUEUE_URL");
  state.SetItemsProcessed(state.iterations());
}

// Seconds spent by each side of an interleaved comparison.
struct Pair {
  double baseline = 0, ours = 0;
  double flushed = 0;  // the baseline plus the folder flush that makes the rename durable
};
Pair spool_pair, redis_pair;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Both sides in turns, one message each, so the load of a shared machine
// falls on both alike; the ratio printed at the end comes from these.
void BM_SpoolAgainstPlainInTurns(benchmark::State& state) {
  ::setenv("CORVANE_SPOOL", (Folder() + "/turns").c_str(), 1);
  ::unsetenv("CORVANE_QUEUE_URL");
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  std::string body(kMessageBytes, 'x');
  const std::string bytes(kMessageBytes + 60, 'x');
  auto name = Wide("turns"), label = Wide("label");
  const std::string tmp = Folder() + "/turns-plain/tmp/", fresh = Folder() + "/turns-plain/new/";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(fresh);
  const int folder = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  unsigned long long n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const std::string file = std::to_string(++n);
    const int fd = ::open((tmp + file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0 || ::close(fd) != 0 ||
        ::rename((tmp + file).c_str(), (fresh + file).c_str()) != 0)
      state.SkipWithError("write failed");
    spool_pair.baseline += Seconds(start);
    start = std::chrono::steady_clock::now();
    const std::string other = "f" + file;
    const int again = ::open((tmp + other).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (again < 0 ||
        ::write(again, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(again) != 0 || ::close(again) != 0 ||
        ::rename((tmp + other).c_str(), (fresh + other).c_str()) != 0 || ::fsync(folder) != 0)
      state.SkipWithError("write failed");
    spool_pair.flushed += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (queue.SendMessageA(name.data(), label.data(), reinterpret_cast<unsigned char*>(body.data()),
                           body.size(), 0) == 0)
      state.SkipWithError("send failed");
    spool_pair.ours += Seconds(start);
  }
  ::close(folder);
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisAgainstHiredisInTurns(benchmark::State& state) {
  if (!Redis().Ready()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  ::setenv("CORVANE_QUEUE_URL", ("redis://127.0.0.1:" + std::to_string(Redis().Port())).c_str(), 1);
  CMsgQueue queue(0, CMsgQueue::AuthNone);
  redisContext* context = redisConnect("127.0.0.1", Redis().Port());
  std::string body(kMessageBytes, 'x');
  const std::string text_label = "label", key = "direct-turns";
  auto name = Wide("carried-turns"), label = Wide("label");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto* reply = static_cast<redisReply*>(
        redisCommand(context, "XADD %b * label %b body %b", key.data(), key.size(),
                     text_label.data(), text_label.size(), body.data(), body.size()));
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) state.SkipWithError("XADD failed");
    if (reply != nullptr) freeReplyObject(reply);
    redis_pair.baseline += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (queue.SendMessageA(name.data(), label.data(), reinterpret_cast<unsigned char*>(body.data()),
                           body.size(), 0) == 0)
      state.SkipWithError("send failed");
    redis_pair.ours += Seconds(start);
  }
  redisFree(context);
  ::unsetenv("CORVANE_QUEUE_URL");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WriteFdatasyncRename)->UseRealTime();
BENCHMARK(BM_SpoolSendMessage)->UseRealTime();
BENCHMARK(BM_HiredisXadd)->UseRealTime();
BENCHMARK(BM_RedisSendMessage)->UseRealTime();
BENCHMARK(BM_SpoolAgainstPlainInTurns)->UseRealTime();
BENCHMARK(BM_RedisAgainstHiredisInTurns)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.Rate("BM_WriteFdatasyncRename");
  const double spool = reporter.Rate("BM_SpoolSendMessage");
  const double direct = reporter.Rate("BM_HiredisXadd");
  const double carried = reporter.Rate("BM_RedisSendMessage");
  std::printf("\nRuns one after the other (sensitive to a changing machine load):\n");
  if (plain > 0 && spool > 0)
    std::printf("  spool SendMessageA time / write+fdatasync+rename of %zu bytes: %.2fx\n",
                kMessageBytes, plain / spool);
  if (direct > 0 && carried > 0)
    std::printf("  Redis SendMessageA / hiredis XADD messages per second: %.2fx\n",
                carried / direct);
  std::printf("Runs in turns, one message each side:\n");
  if (spool_pair.baseline > 0 && spool_pair.ours > 0)
    std::printf("  spool SendMessageA time / write+fdatasync+rename of %zu bytes (target: within "
                "1.3x): %.2fx\n",
                kMessageBytes, spool_pair.ours / spool_pair.baseline);
  if (spool_pair.flushed > 0 && spool_pair.ours > 0)
    std::printf("  spool SendMessageA time / the same with the folder flushed after the rename: "
                "%.2fx\n",
                spool_pair.ours / spool_pair.flushed);
  if (redis_pair.baseline > 0 && redis_pair.ours > 0)
    std::printf("  Redis SendMessageA / hiredis XADD messages per second (target: at least "
                "0.8x): %.2fx\n",
                redis_pair.baseline / redis_pair.ours);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
  return 0;
}
