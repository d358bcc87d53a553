// Fuzz target for the outbox reader: any file replays without crashing and stays or goes whole.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "wirelane/mail/SMTPSock.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/corvane-outboxfuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/m000000000000001.eml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Port 1 on loopback refuses at once: the reader, the try count update and
  // the failure path run without a server.
  SMTPSock replayer(nullptr, "127.0.0.1:1");
  replayer.SendOutbox(Folder().c_str(), nullptr, 1000);
  if (replayer.GetSender() != nullptr || replayer.GetRecipients() != nullptr) __builtin_trap();
  std::filesystem::remove(path);
  return 0;
}
