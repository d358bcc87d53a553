// The demo step over FTPClient and the embedded FTP server.
#include "FtpDemoStep.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "EmbeddedFtpServer.h"
#include "wirelane/ftp/FTPClient.h"

namespace corvanetool {

namespace {

using corvane::ftp::kTransferBinary;

// A file that cannot be opened reads as an empty string. That is why the comparison below also
// requires fetched, and does not rely on the bytes alone.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string RunFtpDemoStep(const std::string& workFolder, const std::string& upload,
                           std::string& failure) {
  const std::string root = workFolder + "/ftp-root";
  std::error_code error;
  // The error_code overload does not throw. A folder that could not be made shows up later, when
  // the server start or the store fails. The same error variable is reused for the non-throwing
  // exists() check.
  std::filesystem::create_directories(root, error);
  EmbeddedFtpServer server(root, "demo", "ftp-s3cret");
  if (!server.Start()) {
    failure = server.Error();
    return "no server";
  }
  FTPClient client;
  client.SetTimeouts(5000, 5000);
  if (!client.Connect("127.0.0.1", server.Port(), "demo", "ftp-s3cret")) {
    failure = "FTPClient could not log in";
    return "no session";
  }
  // Only the last path component is used remotely. An upload of "/tmp/a/b.txt" is stored as
  // "orders/b.txt" and fetched back as "fetched-b.txt" in workFolder.
  const std::string name = std::filesystem::path(upload).filename().string();
  // Each step runs only if the one before it succeeded. The store uses a path relative to the
  // login folder. After the change into orders, the later calls use the bare name.
  if (!client.CreateDirectoryA("orders") ||
      !client.PutFile(upload.c_str(), ("orders/" + name).c_str(), kTransferBinary) ||
      !client.SetCurrentDirectoryA("orders")) {
    failure = "storing " + name + " in orders/ failed";
    return "store failed";
  }
  bool listed = false;
  while (const char* entry = client.GetNextFileName("*")) listed = listed || name == entry;
  const std::string back = workFolder + "/fetched-" + name;
  const bool fetched = client.GetFile(name.c_str(), back.c_str(), kTransferBinary);
  const std::string sent = ReadBytes(upload);
  const bool same = fetched && ReadBytes(back) == sent;
  // The deletion counts only if the file is also gone from the served folder on disk. This is
  // checked directly, not through the client.
  const bool deleted =
      client.DeleteFileA(name.c_str()) && !std::filesystem::exists(root + "/orders/" + name, error);
  if (!listed || !same || !deleted) {
    // Only the first failing check is reported, taken in the order listed, intact, deleted.
    failure = !listed ? name + " missing from the listing"
              : !same ? name + " did not come back intact"
                      : name + " was not deleted";
    return "checks failed";
  }
  return name + " (" + std::to_string(sent.size()) +
         " bytes) stored in orders/, listed, fetched back intact, deleted";
}

}  // namespace corvanetool
