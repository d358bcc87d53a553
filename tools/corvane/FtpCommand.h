// The "ftp" verb: list, fetch, send, rename and delete files on an FTP server through FTPClient.
#pragma once

namespace corvanetool {

// Runs "corvane ftp [options] ftp://HOST[:PORT]/PATH" with argv[first..argc)
// (options in curl's spelling where curl has them; see the verb's --help).
// Returns the exit status: 0 when everything asked for worked, 1 when a
// connection, command or transfer failed, 2 for a bad command line.
int RunFtp(int argc, char** argv, int first);

}  // namespace corvanetool
