// The demo's mail step: a mail queued into an outbox while no server answers, then flushed.
#pragma once

#include <string>

namespace corvanetool {

// Sends a mail to a closed port with outbox as the outbox folder (it is
// queued there), then replays the outbox to a small SMTP receiver on a free
// loopback port of this process. Returns the details line; sets failure when
// a stage went wrong.
std::string RunMailDemoStep(const std::string& outbox, std::string& failure);

}  // namespace corvanetool
