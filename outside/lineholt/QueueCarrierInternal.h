// QueueCarrier: the one interface behind which each way of storing queued messages sits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lineholt/LineholtExport.h"

namespace lineholt {

// One carrier of messages: the durable spool folder or a Redis server. A
// carrier is used by one thread at a time.
class LINEHOLT_API QueueCarrier {
 public:
  virtual ~QueueCarrier();
  // Stores one message for queue (a UTF-8 name, checked by the carrier).
  // True only once the message is safe: flushed to disk and renamed into
  // place (spool) or acknowledged by the server (Redis). False, with the
  // reason in why, when it was not stored; nothing half-written is then
  // visible to readers.
  virtual bool Deliver(std::string_view queue, std::string_view label, std::string_view body,
                       std::string& why) = 0;
  // Where messages go, for log lines: the spool folder or the server's URL.
  virtual const std::string& Destination() const = 0;
};

// The carrier the environment selects: Redis Streams when CORVANE_QUEUE_URL
// is set and not empty, else the spool folder (see QueueSpool::DefaultFolder).
// Null, with why set, when CORVANE_QUEUE_URL cannot be read as a Redis URL.
LINEHOLT_API std::unique_ptr<QueueCarrier> MakeCarrierFromEnvironment(std::string& why);

}  // namespace lineholt
