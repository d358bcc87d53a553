// The carrier chosen by the environment: Redis Streams when CORVANE_QUEUE_URL is set, else the spool.
#include <cstdlib>

#include "lineholt/QueueCarrierInternal.h"
#include "lineholt/QueueSpool.h"
#include "lineholt/RedisCarrierInternal.h"
#include "lineholt/SpoolCarrierInternal.h"

namespace lineholt {

QueueCarrier::~QueueCarrier() = default;

std::unique_ptr<QueueCarrier> MakeCarrierFromEnvironment(std::string& why) {
  const char* url = std::getenv("CORVANE_QUEUE_URL");
  if (url == nullptr || *url == '\0')
    return std::make_unique<SpoolCarrier>(QueueSpool::DefaultFolder());
  RedisAddress address;
  if (!ParseRedisUrl(url, address, why)) return nullptr;
  return std::make_unique<RedisCarrier>(std::move(address));
}

}  // namespace lineholt
