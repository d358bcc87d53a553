// SubtreeWatch: one inotify watch per folder below a root, kept in step with creations, moves and
// removals.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "stowkeep/InotifyQueueInternal.h"

namespace stowkeep {

class SubtreeWatch {
 public:
  // Reports a folder name change: name relative to the root, action 1
  // added, 2 removed, 4 old name, 5 new name, 0 overflow (empty name).
  using Report = std::function<void(const std::string& name, unsigned long action)>;

  // Opens the descriptor and watches root and every folder below it.
  // Ready() tells whether the root could be watched.
  SubtreeWatch(std::string root, Report report);
  ~SubtreeWatch();
  SubtreeWatch(const SubtreeWatch&) = delete;
  SubtreeWatch& operator=(const SubtreeWatch&) = delete;

  bool Ready() const { return fd_ >= 0 && !paths_.empty(); }
  int Fd() const { return fd_; }
  // Reads and reports what happened. False when the descriptor failed or
  // the root is no longer watched (removed or moved away).
  bool Process();

 private:
  // Watches the folder at relative path rel and, below it, every folder not
  // yet watched; reports those found below rel when report is true.
  void AddTree(const std::string& rel, bool report);
  void Forget(const std::string& rel);
  void Rename(const std::string& from, const std::string& to);
  std::string Join(int wd, const std::string& name) const;
  bool Watched(const std::string& rel) const;

  std::string root_;
  Report report_;
  int fd_ = -1;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> relative path
  InotifyQueue queue_;
};

}  // namespace stowkeep
