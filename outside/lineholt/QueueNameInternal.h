// Queue names and message ids as they appear on disk: an encoding that can never form a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lineholt/LineholtExport.h"

namespace lineholt {

// Longest encoded queue name: one folder name on the usual file systems.
inline constexpr size_t kLongestEncodedName = 255;

// The folder name of a queue: bytes outside [A-Za-z0-9._-] become "%XX"
// (upper-case hex), so no slash, NUL or other special byte survives. Nothing
// for an empty name, for "." and "..", and for a name whose encoded form is
// longer than kLongestEncodedName; why then says which.
LINEHOLT_API std::optional<std::string> EncodeQueueName(std::string_view name, std::string& why);

// The queue name behind a folder name made by EncodeQueueName; nothing for a
// folder name that EncodeQueueName cannot have made.
LINEHOLT_API std::optional<std::string> DecodeQueueName(std::string_view folder);

// True for a message id the spool can have made: 1 to 128 bytes of
// [A-Za-z0-9._-], not starting with a dot. Ids given by a reader's caller are
// checked with this before they touch the file system.
LINEHOLT_API bool IsMessageId(std::string_view id);

}  // namespace lineholt
