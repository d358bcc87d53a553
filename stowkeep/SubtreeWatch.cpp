// SubtreeWatch: folder name changes anywhere below a root through a watch per folder.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sealvault/Debug.h"
#include "stowkeep/SubtreeWatchInternal.h"

namespace stowkeep {

namespace {

// Only changes of entries in a watched folder; IN_ONLYDIR makes adding fail for non-folders,
// IN_DONT_FOLLOW keeps symlinks from being followed, and IN_EXCL_UNLINK drops events from unlinked
// children.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                                 IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr int kRenameWaitMs = 20;

bool StartsWithFolder(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

}  // namespace

// queue_ is declared after fd_, so it is built with the descriptor already opened.
SubtreeWatch::SubtreeWatch(std::string root, Report report)
    : root_(std::move(root)),
      report_(std::move(report)),
      fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      queue_(fd_) {
  // Folders present at start are watched without being reported.
  if (fd_ >= 0) AddTree("", false);
}

SubtreeWatch::~SubtreeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Unknown watches give an empty path; the root's empty path gives the bare name.
std::string SubtreeWatch::Join(int wd, const std::string& name) const {
  const auto found = paths_.find(wd);
  if (found == paths_.end()) return {};
  return found->second.empty() ? name : found->second + "/" + name;
}

bool SubtreeWatch::Watched(const std::string& rel) const {
  for (const auto& [wd, path] : paths_) {
    if (path == rel) return true;
  }
  return false;
}

void SubtreeWatch::AddTree(const std::string& rel, bool report) {
  const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
  const int wd = ::inotify_add_watch(fd_, full.c_str(), kFolderMask);
  if (wd < 0) {
    // ENOENT and ENOTDIR mean the folder vanished or was replaced before it could be watched,
    // which is expected and not logged.
    if (errno != ENOENT && errno != ENOTDIR) {
      Debug d("FileChangeNotifier");
      d.logerror("Cannot watch %s: %s\n", full.c_str(), std::strerror(errno));
    }
    return;
  }
  paths_[wd] = rel;
  // Folders made before the watch existed are found here.
  std::vector<std::string> children;
  if (DIR* dir = ::opendir(full.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool folder = entry->d_type == DT_DIR;
      // Some file systems give no type; lstat then decides, without following a symlink to a
      // folder.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::lstat((full + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder) children.push_back(rel.empty() ? name : rel + "/" + name);
    }
    ::closedir(dir);
  }
  for (const std::string& child : children) {
    // A folder both found here and announced by its own IN_CREATE is watched and reported once.
    if (Watched(child)) continue;
    if (report) report_(child, 1);
    AddTree(child, report);
  }
}

void SubtreeWatch::Forget(const std::string& rel) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (StartsWithFolder(it->second, rel)) {
      ::inotify_rm_watch(fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

// Rewrites the stored paths of from and everything below: from "a/b", to "x" turns "a/b/c" into
// "x/c"; the watches themselves stay.
void SubtreeWatch::Rename(const std::string& from, const std::string& to) {
  for (auto& [wd, path] : paths_) {
    if (StartsWithFolder(path, from)) path = to + path.substr(from.size());
  }
}

bool SubtreeWatch::Process() {
  if (!queue_.Fill()) return false;
  while (!queue_.Empty()) {
    WatchEvent event = queue_.Take();
    // After reporting action 0, every watch is dropped and the tree rescanned without reports.
    if (event.mask & IN_Q_OVERFLOW) {
      report_("", 0);
      // Nothing is known about what was lost: watch the tree afresh.
      for (const auto& [wd, path] : paths_) ::inotify_rm_watch(fd_, wd);
      paths_.clear();
      AddTree("", false);
      continue;
    }
    // The kernel has dropped this watch, for example because its folder was deleted; when that is
    // the root, paths_ empties.
    if (event.mask & IN_IGNORED) {
      paths_.erase(event.wd);
      continue;
    }
    // Only folder events on known watches matter; file events are dropped.
    if ((event.mask & IN_ISDIR) == 0 || paths_.count(event.wd) == 0) continue;
    const std::string rel = Join(event.wd, event.name);
    if (event.mask & IN_CREATE) {
      if (Watched(rel)) continue;  // already found by a scan
      report_(rel, 1);
      AddTree(rel, true);
    } else if (event.mask & IN_DELETE) {
      report_(rel, 2);
      Forget(rel);
    } else if (event.mask & IN_MOVED_FROM) {
      WatchEvent to;
      // A rename inside the tree needs the matching IN_MOVED_TO right behind it, on a watch still
      // known; then old and new names are reported as 4 and 5.
      if (queue_.TakeMovedTo(event.cookie, kRenameWaitMs, to) && paths_.count(to.wd) != 0) {
        const std::string target = Join(to.wd, to.name);
        report_(rel, 4);
        report_(target, 5);
        Rename(rel, target);
      } else {
        report_(rel, 2);  // moved out of the tree
        Forget(rel);
      }
    } else if (event.mask & IN_MOVED_TO) {
      report_(rel, 1);  // moved in from outside the tree
      AddTree(rel, true);
    }
  }
  return !paths_.empty();  // empty once the root itself is gone
}

}  // namespace stowkeep
