// QueueSpool: reads the spool folder that CMsgQueue writes: the queues, their messages, removal.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "lineholt/LineholtExport.h"

// A reader of the spool folder (see CMsgQueue for where it lies). Only whole
// messages are seen: those renamed into a queue's new/ folder. Queue names
// are given as sent (UTF-8), never as paths; a refused name (empty, ".",
// "..", too long) gives the failure result with why set. Message ids are the
// file names of the spool; an id that the spool cannot have made is refused
// before it touches the file system.
//
// Threading: one thread uses an object at a time. Readers and senders in
// other processes may work on the same folder at once: a message removed
// meanwhile is simply missing.
class LINEHOLT_API QueueSpool {
 public:
  struct Entry {
    std::string id;            // the message's id, in the order of sending
    unsigned long long bytes;  // size of its body
    std::string label;
    std::time_t time;          // when it was stored
  };

  // folder: the spool folder; null or empty for DefaultFolder().
  explicit QueueSpool(const char* folder = nullptr);

  // $CORVANE_SPOOL, else $XDG_STATE_HOME/corvane/queues (when absolute), else
  // $HOME/.local/state/corvane/queues (the account's home when HOME is unset).
  static std::string DefaultFolder();

  const std::string& Folder() const { return folder_; }

  // The names of the queues that have a folder in the spool, sorted.
  std::vector<std::string> Queues() const;

  // The whole messages of queue, oldest first, into entries. A queue never
  // sent to is empty. Damaged files are left out and logged. False (why set)
  // for a refused name or a folder that cannot be read.
  bool List(const char* queue, std::vector<Entry>& entries, std::string& why) const;

  // Reads the message id of queue (the oldest one when id is null or empty)
  // into label and body. False (why set) when there is none, the id or name is
  // refused, or the file is damaged.
  bool Peek(const char* queue, const char* id, std::string& label, std::string& body,
            std::string& why) const;

  // Removes the message id of queue (the folder is flushed afterwards). False
  // (why set) when it is not there or cannot be removed.
  bool Remove(const char* queue, const char* id, std::string& why) const;

 private:
  std::string folder_;
};
