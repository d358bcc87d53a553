// MQTransport: puts the request message into a named message queue through Lineholt's CMsgQueue.
#pragma once

#include <memory>
#include <string>

#include "transport/Transport.h"

class CMsgQueue;

// A one-way carrier: Send's first argument is the queue's name, the body its
// *length bytes; "MessageLabel" (AddHeader) labels every later message. The
// queue carrier (spool folder or Redis) is chosen by the environment, see
// lineholt/CMsgQueue.h. Method and certificate are ignored; the reply is
// always empty.
class TRANSPORT_API MQTransport : public TransportDefaults {
 public:
  MQTransport();
  ~MQTransport() override;

  // Sends one message to the queue named by queue (UTF-8). Returns an empty
  // text once the queue stored it, null when it did not (a refused or null
  // name, a null body with *length above 0, a carrier failure; all logged).
  // *length is not changed.
  const char* Send(const char* queue, const char* method, const char* body, unsigned long* length,
                   const char* certificate) override;
  // "MessageLabel" (any case) sets the label of the messages that follow;
  // every other name is ignored. A null value is ignored.
  void AddHeader(const char* name, const char* value) override;
  // Does nothing: the label stays.
  void Clear() override;

 private:
  std::unique_ptr<CMsgQueue> queue_;
  std::string label_;
};
