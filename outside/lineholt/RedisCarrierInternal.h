// RedisCarrier: queued messages as entries of Redis Streams, one stream per queue, over hiredis.
#pragma once

#include <string>
#include <string_view>

#include "lineholt/LineholtExport.h"
#include "lineholt/QueueCarrierInternal.h"

struct redisContext;

namespace lineholt {

// A server named by "redis://[:PASSWORD@]HOST[:PORT][/DB]"; HOST may be an
// IPv6 address in brackets.
struct RedisAddress {
  std::string host;
  int port = 6379;
  int database = 0;
  std::string password;  // empty: no AUTH
  std::string shown;     // the URL without its password, for log lines
};

// Reads url into address. False, with why set, for another scheme, a missing
// host, a port outside 1..65535 or a database that is not a number.
LINEHOLT_API bool ParseRedisUrl(std::string_view url, RedisAddress& address, std::string& why);

// Each message becomes one entry "XADD <queue> * label <label> body <body>";
// Deliver reports success only when the server answered with the entry's id.
// The connection is made at the first message and kept; a kept connection
// that fails is made again once for the same message (a server restarted
// meanwhile). Connecting and each command give up after 5 seconds.
class LINEHOLT_API RedisCarrier : public QueueCarrier {
 public:
  explicit RedisCarrier(RedisAddress address);
  ~RedisCarrier() override;
  RedisCarrier(const RedisCarrier&) = delete;
  RedisCarrier& operator=(const RedisCarrier&) = delete;

  bool Deliver(std::string_view queue, std::string_view label, std::string_view body,
               std::string& why) override;
  const std::string& Destination() const override { return address_.shown; }

 private:
  bool Connect(std::string& why);
  void Disconnect();
  // One XADD on the current connection; false (why set) when the server did
  // not store the entry. lost tells whether the connection broke.
  bool Add(std::string_view queue, std::string_view label, std::string_view body, bool& lost,
           std::string& why);

  RedisAddress address_;
  redisContext* context_ = nullptr;
};

}  // namespace lineholt
