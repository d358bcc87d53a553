// The Redis carrier: XADD of label and body to the queue's stream, through hiredis.
#include "lineholt/RedisCarrierInternal.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cstdlib>

#include "lineholt/QueueNameInternal.h"

namespace lineholt {

namespace {

// Used both as the connect time-out and, through redisSetTimeout in Connect, as the limit on each
// command's reads and writes.
constexpr timeval kWaitLimit = {5, 0};
constexpr std::string_view kScheme = "redis://";

// A whole decimal number in [low, high], or -1.
long Number(std::string_view text, long low, long high) {
  // Nine digits at most keep value below one billion, so the loop cannot overflow a long. Signs,
  // spaces and empty text give -1. Example: "6380" in [1, 65535] gives 6380, while "65536" or "0"
  // gives -1.
  if (text.empty() || text.size() > 9) return -1;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= low && value <= high ? value : -1;
}

// Frees a hiredis reply whatever way the caller leaves.
struct ReplyHolder {
  redisReply* reply;
  ~ReplyHolder() {
    if (reply != nullptr) freeReplyObject(reply);
  }
};

}  // namespace

bool ParseRedisUrl(std::string_view url, RedisAddress& address, std::string& why) {
  // Starts from the defaults (port 6379, database 0, no password), so nothing from an earlier call
  // survives a failed parse.
  address = RedisAddress();
  if (url.substr(0, kScheme.size()) != kScheme) {
    why = "CORVANE_QUEUE_URL must begin with redis://";
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view database;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    database = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last '@' ends the user part, so a password may itself hold '@'. Only the text after the
  // first colon is kept as the password; the user name is dropped.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    if (const size_t colon = user_info.find(':'); colon != std::string_view::npos)
      address.password = std::string(user_info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  // "[::1]:7000" gives host "::1" and port "7000". The brackets keep the address's colons from
  // being read as the port separator.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "unclosed [ in the host of CORVANE_QUEUE_URL";
      return false;
    }
    address.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      why = "unexpected text after the host of CORVANE_QUEUE_URL";
      return false;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // The "x" marker makes Number fail below, so "host:" is refused as a bad port instead of
    // taking the default.
    if (colon != std::string_view::npos && port.empty()) port = "x";  // "host:" has no port
  }
  if (address.host.empty()) {
    why = "no host in CORVANE_QUEUE_URL";
    return false;
  }
  if (!port.empty() && (address.port = static_cast<int>(Number(port, 1, 65535))) < 0) {
    why = "bad port in CORVANE_QUEUE_URL";
    return false;
  }
  if (!database.empty() && (address.database = static_cast<int>(Number(database, 0, 1 << 20))) < 0) {
    why = "bad database number in CORVANE_QUEUE_URL";
    return false;
  }
  const bool bracketed = address.host.find(':') != std::string::npos;
  address.shown = std::string(kScheme) + (bracketed ? "[" + address.host + "]" : address.host) +
                  ":" + std::to_string(address.port) + "/" + std::to_string(address.database);
  return true;
}

RedisCarrier::RedisCarrier(RedisAddress address) : address_(std::move(address)) {}

RedisCarrier::~RedisCarrier() { Disconnect(); }

void RedisCarrier::Disconnect() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

bool RedisCarrier::Connect(std::string& why) {
  // A null context means hiredis could not allocate one. A set err means the connect failed or ran
  // past kWaitLimit.
  context_ = redisConnectWithTimeout(address_.host.c_str(), address_.port, kWaitLimit);
  if (context_ == nullptr || context_->err != 0) {
    why = "cannot connect to " + address_.shown + ": " +
          (context_ != nullptr ? context_->errstr : "out of memory");
    // Frees the failed context and clears context_, so the next Deliver connects afresh.
    Disconnect();
    return false;
  }
  redisSetTimeout(context_, kWaitLimit);
  // The reply is freed on every return. A null reply means the connection failed, so the text
  // comes from the context instead.
  const auto check = [&](redisReply* raw, const char* what) {
    ReplyHolder reply{raw};
    if (reply.reply != nullptr && reply.reply->type != REDIS_REPLY_ERROR) return true;
    why = std::string(what) + " refused by " + address_.shown + ": " +
          (reply.reply != nullptr ? reply.reply->str : context_->errstr);
    return false;
  };
  if (!address_.password.empty() &&
      !check(static_cast<redisReply*>(redisCommand(context_, "AUTH %s", address_.password.c_str())),
             "AUTH")) {
    Disconnect();
    return false;
  }
  // A new connection starts in database 0, so SELECT is sent only for another number.
  if (address_.database != 0 &&
      !check(static_cast<redisReply*>(redisCommand(context_, "SELECT %d", address_.database)),
             "SELECT")) {
    Disconnect();
    return false;
  }
  return true;
}

bool RedisCarrier::Add(std::string_view queue, std::string_view label, std::string_view body,
                       bool& lost, std::string& why) {
  // %b sends each argument as pointer and length, so names and bodies may hold spaces or any
  // bytes. "*" lets the server choose the entry id.
  ReplyHolder reply{static_cast<redisReply*>(
      redisCommand(context_, "XADD %b * label %b body %b", queue.data(), queue.size(),
                   label.data(), label.size(), body.data(), body.size()))};
  // hiredis returns no reply when the connection failed. A Redis error reply still counts as an
  // answer.
  lost = reply.reply == nullptr;
  if (lost) {
    why = "no answer from " + address_.shown + ": " + context_->errstr;
    return false;
  }
  // A stored entry is answered with its id as a string. An error or any other type means nothing
  // was stored.
  if (reply.reply->type != REDIS_REPLY_STRING) {
    why = address_.shown + " did not store the message: " +
          (reply.reply->type == REDIS_REPLY_ERROR ? reply.reply->str : "unexpected answer");
    return false;
  }
  return true;
}

bool RedisCarrier::Deliver(std::string_view queue, std::string_view label, std::string_view body,
                           std::string& why) {
  // The same names are refused here as in the spool, so a host can move
  // between carriers without surprises; the stream's key is the name itself.
  if (!EncodeQueueName(queue, why)) return false;
  // Recorded before connecting, because only a connection kept from an earlier message earns the
  // retry below.
  const bool reused = context_ != nullptr;
  if (!reused && !Connect(why)) return false;
  bool lost = false;
  if (Add(queue, label, body, lost, why)) return true;
  // The server answered, for example with an error, so the connection is kept and nothing is
  // retried.
  if (!lost) return false;
  Disconnect();
  // A kept connection may have been closed by the server (restart, idle
  // time-out) before the command reached it: one fresh try.
  if (!reused || !Connect(why)) return false;
  const bool added = Add(queue, label, body, lost, why);
  // A second break also clears context_, so the next message starts with a new connection.
  if (lost) Disconnect();
  return added;
}

}  // namespace lineholt
