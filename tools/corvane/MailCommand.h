// The "mail" verb: send a mail over SMTP (or the mail service), list or flush an outbox.
#pragma once

namespace corvanetool {

// corvane mail send|queue|flush ...; returns the exit status (0 sent, 75
// queued in the outbox, 1 failed, 2 bad command line).
int RunMail(int argc, char** argv, int first);

}  // namespace corvanetool
