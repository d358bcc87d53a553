// StreamSock: an HTTP socket that also offers its subclasses byte operations on a stream handler.
#pragma once

#include "common/IOHandler.h"
#include "wirelane/WirelaneExport.h"
#include "wirelane/http/HTTPSock.h"

// A StreamSock is an HTTPSock (a plain connection of its own, not connected)
// that holds a stream handler for hosts deriving their own message readers
// and writers from it. Only the three protected operations below reach the
// handler; every operation inherited from HTTPSock (Write, Read, ReadLine,
// Connect, ...) works on the network connection as in any HTTPSock. Nothing
// in the library creates one.
//
// The handler is not owned and must outlive the socket. No locks: one
// thread uses a socket at a time.
class WIRELANE_API StreamSock : public HTTPSock {
 public:
  // handler: the stream the byte operations use (not owned; may be null, then
  // they return 0). The HTTPSock part has a new plain connection, no
  // certificate, no MaxPostSize limit and no properties.
  explicit StreamSock(IOHandler* handler);
  // Releases the HTTPSock part only; the handler is left alone.
  ~StreamSock() override;
  StreamSock(const StreamSock&) = delete;
  StreamSock& operator=(const StreamSock&) = delete;

 protected:
  // The handler's WriteStream(data, length); descriptor is ignored. Returns
  // the handler's count (at most INT_MAX).
  virtual int WriteData(unsigned int descriptor, const char* data, unsigned int length);
  // The handler's ReadStream(buffer, size); descriptor is ignored. Returns
  // the handler's count (at most INT_MAX; 0 at the end of its bytes).
  virtual int ReadData(unsigned int descriptor, char* buffer, unsigned int size);
  // The handler's GetLength(): the bytes it holds (at most INT_MAX).
  virtual int Flush();

 private:
  IOHandler* m_pHandler;
};
