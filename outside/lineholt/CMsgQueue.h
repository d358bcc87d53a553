// CMsgQueue: sends messages with a label to named queues, over a durable spool or Redis Streams.
#pragma once

#include <memory>
#include <string>

#include "lineholt/LineholtExport.h"

namespace lineholt {
class QueueCarrier;
}

// Where messages go is chosen once, at construction, from the environment:
//   CORVANE_QUEUE_URL=redis://HOST[:PORT][/DB]   Redis Streams: one stream per
//       queue (the queue name is the stream's key), each message one entry
//       added with XADD with the fields "label" and "body"; PORT defaults to
//       6379, DB to 0.
//   otherwise   the spool folder: $CORVANE_SPOOL, else
//       $XDG_STATE_HOME/corvane/queues, else ~/.local/state/corvane/queues;
//       one owner-only folder per queue, one file per message (QueueSpool
//       reads them).
// Queue names are UTF-8 once converted; an empty name, "." and ".." and
// names longer than 255 bytes once encoded are refused by every carrier.
// Failures are logged through Debug (tag "MsgQueue").
//
// Threading: one thread uses an object at a time; separate objects may send
// at once, also to the same queue.
class LINEHOLT_API CMsgQueue {
 public:
  // Authentication towards the carrier. The spool relies on the folders'
  // owner-only modes and Redis on the server's own access rules, so the one
  // type is "none".
  enum AuthType { AuthNone = 0 };

  // mode: 0 (the carrier comes from the environment, as above); other values
  // are reserved and make every send fail. auth: AuthNone.
  CMsgQueue(int mode, AuthType auth);
  ~CMsgQueue();
  CMsgQueue(const CMsgQueue&) = delete;
  CMsgQueue& operator=(const CMsgQueue&) = delete;

  // Sends one message of length bytes of body with label to queue. queue and
  // label are NUL-terminated UTF-16 strings (label may be null: no label);
  // body may be null only when length is 0. flags must be 0. Returns non-zero
  // once the message is stored for good (flushed to disk and renamed into
  // place, or acknowledged by the server), 0 when it was not: a null or
  // refused queue name, a null body with length above 0 (nothing is sent),
  // non-zero flags, or a carrier failure; the reason is logged.
  int SendMessageA(unsigned short* queue, unsigned short* label, unsigned char* body,
                   unsigned long length, unsigned long flags);

  // The spool folder or the Redis URL messages go to; empty when the
  // environment named no usable carrier.
  const char* Destination() const;

 private:
  std::unique_ptr<lineholt::QueueCarrier> carrier_;
  std::string problem_;  // why there is no carrier
};
