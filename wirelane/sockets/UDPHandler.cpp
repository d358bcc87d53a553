// Name/value messages over UDP: form encoding, optional encryption and decoding of datagrams.
#include "wirelane/sockets/UDPHandler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/SystemError.h"
#include "sealvault/Crypto.h"
#include "sealvault/Debug.h"
#include "wirelane/http/FormEncoding.h"
#include "wirelane/http/URLDecode.h"

namespace {

namespace platform = corvane::platform;

// Used when the constructor gets a bufferSize of 0 or less. Receive then takes at most 4095 bytes,
// because the last byte is kept for the terminator.
constexpr int kDefaultBufferSize = 4096;

// A buffer from Crypto, released with free().
struct CryptoBytes {
  // Holds the buffer that Crypto::Encrypt or Crypto::Decrypt returns. It is freed on every path
  // out of Send and Receive, the early -1 returns included, and freeing null does nothing.
  unsigned char* bytes = nullptr;
  ~CryptoBytes() { std::free(bytes); }
};

}  // namespace

// The UDPSock constructor opens and binds the socket here. key_ is only set for a non-null key, so
// a null key selects plain form text in both Send and Receive.
UDPHandler::UDPHandler(const char* address, int port, const char* key, int bufferSize,
                       int localPort)
    : socket_(std::make_unique<UDPSock>(address, port, localPort)),
      // A size of 0 would leave no room even for the terminator.
      buffer_size_(bufferSize > 0 ? bufferSize : kDefaultBufferSize) {
  // Any non-null pointer sets key_, an empty text included.
  if (key != nullptr) key_ = key;
}

UDPHandler::~UDPHandler() = default;

// Set and Receive both go through here, so Get returns null only until one of them has run once.
KVMapImp<StringMap>& UDPHandler::InMessage() {
  if (!in_) in_ = std::make_unique<KVMapImp<StringMap>>();
  return *in_;
}

// out_ is created by the first Add. Until then Send sends nothing and returns 0.
void UDPHandler::Add(const char* name, const char* value) {
  if (!out_) out_ = std::make_unique<KVMapImp<StringMap>>();
  out_->Add(name, value);
}

void UDPHandler::Add(const char* name, int value) {
  if (!out_) out_ = std::make_unique<KVMapImp<StringMap>>();
  out_->Add(name, value);
}

void UDPHandler::Set(const char* name, const char* value) { InMessage().Set(name, value); }

void UDPHandler::Set(const char* name, int value) { InMessage().Set(name, value); }

// The pointer refers into the in-message, so it is valid only until the next Receive, Set or
// ClearInMsg changes the map.
char* UDPHandler::Get(const char* name) {
  return in_ ? const_cast<char*>(in_->Get(name)) : nullptr;
}

void UDPHandler::ClearInMsg() {
  if (in_) in_->RemoveAll();
}

void UDPHandler::ClearOutMsg() {
  if (out_) out_->RemoveAll();
}

void UDPHandler::DumpMessage() {
  if (in_) in_->Dump();
}

// The out-message is encoded again on every call and never cleared, so repeated calls send the
// same fields.
int UDPHandler::Send() {
  Debug d("UDPHandler::Send");
  if (!out_) return 0;
  const std::string text = EncodeFormData(out_.get());
  d.dump("Broadcasting the following message:\n");
  d.dump("%s\n", text.c_str());
  int result;
  if (key_) {
    Crypto crypto(nullptr, nullptr, 1);
    // Encrypt reads the plain length through this pointer and stores the encrypted length in it.
    // The Write below uses that updated length.
    int length = static_cast<int>(text.size());
    CryptoBytes data{crypto.Encrypt(
        key_->c_str(), reinterpret_cast<const unsigned char*>(text.data()), &length, nullptr)};
    if (data.bytes == nullptr) {
      d.logerror("UDPHandler", __LINE__, "UDPHandler::Send - Cannot encrypt the message\n");
      // EINVAL is set so GetLastError gives a reason for the -1 even though no socket call failed.
      platform::SetLastSystemError(EINVAL);
      return -1;
    }
    result = socket_->Write(reinterpret_cast<const char*>(data.bytes), length);
  } else {
    // UDPSock::Write measures the text with strlen, so the datagram carries no terminator.
    result = socket_->Write(text.c_str());
  }
  if (result < 0) {
    // The error is read right after Write and set again after logging, so the logging calls in
    // between cannot change what GetLastError reports.
    const int error = platform::LastSystemError();
    d.logerror("UDPHandler", __LINE__, "UDPHandler::Send - Error multicasting: %s, last error %d\n",
               platform::SystemErrorText(error).c_str(), error);
    platform::SetLastSystemError(error);
  } else {
    d.print("Multicasted %d bytes.\n", result);
  }
  return result;
}

int UDPHandler::Send(const char* data, int length) {
  return socket_->Send(data, length, nullptr, -1);
}

int UDPHandler::Receive() {
  Debug d;
  KVMapImp<StringMap>& message = InMessage();
  // The map is emptied first, so a failed or empty receive leaves an empty in-message.
  message.RemoveAll();
  // One buffer for the handler's life, not one per message.
  if (!receive_buffer_)
    receive_buffer_ =
        std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(buffer_size_));
  char* const buffer = receive_buffer_.get();
  // One byte less than the buffer is asked for because UDPSock::Receive writes a terminator at
  // buffer[count]. For example, 4096 allows 4095 bytes with the terminator at index 4095.
  int count = socket_->Receive(buffer, buffer_size_ - 1);
  if (count < 0) {
    const int error = platform::LastSystemError();
    d.logerror("UDPHandler", __LINE__, "UDPHandler::Receive - Error receiving UDP message : %s\n",
               platform::SystemErrorText(error).c_str());
    platform::SetLastSystemError(error);
    return -1;
  }
  if (count == 0) return 0;
  if (key_) {
    // Decrypt replaces count with the decrypted length, and that length is what this branch
    // returns.
    Crypto crypto("idea", nullptr, 0);
    CryptoBytes text{
        crypto.Decrypt(key_->c_str(), reinterpret_cast<unsigned char*>(buffer), &count, nullptr)};
    if (text.bytes == nullptr) {
      // Whatever the bytes were, they are not a message under this key.
      d.logerror("UDPHandler", __LINE__,
                 "UDPHandler::Receive - The message from %s does not decrypt with the key\n",
                 socket_->GetSenderAddress());
      platform::SetLastSystemError(EBADMSG);
      return -1;
    }
    const char* plain = reinterpret_cast<const char*>(text.bytes);
    d.dump("Received UDP message: %s\n", plain);
    URLDecode(plain, &message, false);
    return count;
  }
  // Without a key the terminated receive buffer is decoded directly as form text.
  URLDecode(buffer, &message, false);
  d.dump("Received UDP message: %s\n", buffer);
  return count;
}

char* UDPHandler::GetSenderAddress() { return socket_->GetSenderAddress(); }

bool UDPHandler::JoinMultiCast(const char* group, int ttl) {
  return socket_->JoinMultiCast(group, ttl);
}

int UDPHandler::GetLastError() { return platform::LastSystemError(); }
