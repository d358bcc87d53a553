// The transfer-type flags FTPClient and CInternetFtp take, as hosts pass them.
#pragma once

namespace corvane::ftp {

constexpr unsigned long kTransferAscii = 0x1;   // text, with local LF line ends
constexpr unsigned long kTransferBinary = 0x2;  // the bytes as they are

}  // namespace corvane::ftp
