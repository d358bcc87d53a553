// StreamSock: byte operations on the stream handler for subclasses.
#include "wirelane/http/StreamSock.h"

#include <climits>

namespace {

// Handler counts are unsigned long, but callers take an int, so any count above INT_MAX comes back
// as INT_MAX instead of wrapping negative; for example, 3,000,000,000 returns 2,147,483,647.
int Clamp(unsigned long count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

}  // namespace

StreamSock::StreamSock(IOHandler* handler)
    : HTTPSock(CSocket::kNoDescriptor, nullptr, -1, Auto, nullptr), m_pHandler(handler) {}

StreamSock::~StreamSock() = default;

int StreamSock::WriteData(unsigned int, const char* data, unsigned int length) {
  if (m_pHandler == nullptr) return 0;
  return Clamp(m_pHandler->WriteStream(static_cast<const void*>(data), length));
}

int StreamSock::ReadData(unsigned int, char* buffer, unsigned int size) {
  if (m_pHandler == nullptr) return 0;
  return Clamp(m_pHandler->ReadStream(buffer, size));
}

// Nothing is written out here: the result is only the number of bytes the handler holds, and 0
// without a handler.
int StreamSock::Flush() { return m_pHandler == nullptr ? 0 : Clamp(m_pHandler->GetLength()); }
