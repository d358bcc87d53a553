// The demo step over FTPClient: a file stored, listed, fetched back and deleted on a loopback FTP
// server.
#pragma once

#include <string>

namespace corvanetool {

// Serves a new folder under workFolder with the embedded FTP server, then
// through one FTPClient session: makes a remote folder, stores upload in it,
// lists it, fetches the file back beside upload and compares the bytes, and
// deletes it. Returns the details line; sets failure when a check fails.
std::string RunFtpDemoStep(const std::string& workFolder, const std::string& upload,
                           std::string& failure);

}  // namespace corvanetool
