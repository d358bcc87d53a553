// SpoolCarrier: queued messages as files in a folder per queue, each made durable before it counts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lineholt/LineholtExport.h"
#include "lineholt/QueueCarrierInternal.h"

namespace lineholt {

// Layout under the spool folder: <encoded queue name>/tmp and
// <encoded queue name>/new, all owner-only. A message is written to tmp/
// under a fresh id, flushed (fdatasync), renamed into new/ and the new/
// folder flushed; only then does Deliver report success. A crash leaves at
// most a partial file in tmp/; new/ holds only whole messages. Files left in
// tmp/ for more than 36 hours are removed when a carrier first opens the
// queue. Ids sort in the order the messages were written by one process.
class LINEHOLT_API SpoolCarrier : public QueueCarrier {
 public:
  // folder: the spool folder; made (owner-only) on first use when missing.
  explicit SpoolCarrier(std::string folder);
  ~SpoolCarrier() override;
  SpoolCarrier(const SpoolCarrier&) = delete;
  SpoolCarrier& operator=(const SpoolCarrier&) = delete;

  bool Deliver(std::string_view queue, std::string_view label, std::string_view body,
               std::string& why) override;
  const std::string& Destination() const override { return folder_; }

 private:
  // The open tmp/ and new/ folders of one queue, kept between messages.
  struct QueueFolders {
    int tmp = -1;
    int fresh = -1;
  };
  // kNoFile: the file in tmp/ could not be made (nothing was written).
  enum class Outcome { kStored, kNoFile, kFailed };
  bool OpenQueue(const std::string& encoded, QueueFolders& folders, std::string& why);
  Outcome WriteOne(const QueueFolders& folders, std::string_view label, std::string_view body,
                std::string& why);
  void CloseAll();

  std::string folder_;
  std::map<std::string, QueueFolders> open_;
};

// A new message id: seconds and nanoseconds of the wall clock (zero-padded so
// ids sort by time), the process id and a counter of the process.
LINEHOLT_API std::string NewMessageId();

// Makes folder and its missing parents with mode 0700, flushing each parent
// that gained an entry. False, with why set, when a part cannot be made or is
// not a folder.
LINEHOLT_API bool MakeFolders(const std::string& folder, std::string& why);

}  // namespace lineholt
