// Name/value messages over UDP: one form-encoded (optionally encrypted) datagram per message.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/KVMapImp.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/sockets/UDPSock.h"

// A message is a set of name/value fields. Send() puts the out-message on the
// wire as one datagram: its form encoding (EncodeFormData) or, with a pass
// phrase, what Crypto::Encrypt makes of that text. Receive() reads one
// datagram back into the in-message, which the host reads with Get.
//
// Ownership: the handler owns its socket, both messages and the key text.
// Texts returned (Get, GetSenderAddress) belong to the handler and stay valid
// until the next Receive, Set or ClearInMsg (GetSenderAddress: see UDPSock).
//
// Not thread-safe: one thread uses a handler at a time. Receive blocks until
// a datagram arrives unless the host set a receive time-out on the socket
// (GetSocket()->SetTimeOut(SO_RCVTIMEO, milliseconds)).
class WIRELANE_API UDPHandler {
 public:
  // Creates the socket as UDPSock(address, port, localPort) (see there; -1
  // binds to port). key: the pass phrase that encrypts and decrypts every
  // message (copied), or null for plain form text. bufferSize: the largest
  // datagram Receive accepts is bufferSize - 1 bytes; 0 or negative gives
  // the default of 4096.
  UDPHandler(const char* address, int port, const char* key, int bufferSize, int localPort = -1);
  // Releases both messages, the key and the socket.
  ~UDPHandler();
  UDPHandler(const UDPHandler&) = delete;
  UDPHandler& operator=(const UDPHandler&) = delete;

  // Adds a field to the out-message (created on first use); a repeated name
  // is sent repeatedly. Null or empty names are not stored.
  void Add(const char* name, const char* value);
  // Adds the number in decimal.
  void Add(const char* name, int value);
  // Sets (adds or replaces) a field of the in-message, created on first use.
  void Set(const char* name, const char* value);
  // Sets the number in decimal in the in-message.
  void Set(const char* name, int value);
  // The in-message's value of name ("name[n]" selects the n-th repeat), or
  // null when there is none or no in-message.
  char* Get(const char* name);
  // Empties the in-message (when one exists); it stays for reuse.
  void ClearInMsg();
  // Empties the out-message (when one exists): the next Send() then sends an
  // empty datagram, not nothing.
  void ClearOutMsg();
  // Prints the in-message's fields to standard output (StringMap::Dump);
  // nothing without an in-message.
  void DumpMessage();
  // The fields of the last message received (or set), or null before the
  // first Receive or Set. Owned by the handler.
  const KVMapImp<StringMap>* GetInMessage() const { return in_.get(); }

  // Sends the out-message as one datagram to the stored address and port;
  // the out-message is kept, so a second Send repeats it. Returns the bytes
  // sent (the encrypted length with a key), 0 without an out-message
  // (nothing is sent), or -1 (logged; the reason in GetLastError()).
  int Send();
  // Sends length bytes of data unchanged as one datagram to the stored
  // address and port. Returns the bytes sent or -1.
  int Send(const char* data, int length);
  // Waits for one datagram and makes the in-message hold its fields only.
  // Returns the bytes received (with a key: the length of the decrypted
  // text), 0 for an empty datagram, or -1 with an empty in-message (logged):
  // a datagram longer than the buffer allows (EMSGSIZE), one that does not
  // decrypt with the key, cut or wrongly keyed (EBADMSG), a receive time-out
  // (EAGAIN) or another socket failure.
  int Receive();

  // The sender of the last message received (dotted text; see UDPSock).
  char* GetSenderAddress();
  // UDPSock::JoinMultiCast on the handler's socket.
  bool JoinMultiCast(const char* group, int ttl);
  // The calling thread's last socket error (errno).
  int GetLastError();
  // The handler's socket, for its properties ("MulticastInterface"), its
  // time-outs and LeaveMultiCast. Owned by the handler.
  UDPSock* GetSocket() { return socket_.get(); }

 private:
  KVMapImp<StringMap>& InMessage();

  std::unique_ptr<KVMapImp<StringMap>> in_;
  std::unique_ptr<KVMapImp<StringMap>> out_;
  std::unique_ptr<UDPSock> socket_;
  int buffer_size_;
  std::optional<std::string> key_;
  std::unique_ptr<char[]> receive_buffer_;  // buffer_size_ bytes, made by the first Receive
};
