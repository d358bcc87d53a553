// FileChangeNotifier: the watch loop over inotify, delivering every event in order until Stop.
#include "stowkeep/FileChangeNotifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sealvault/Debug.h"
#include "stowkeep/InotifyQueueInternal.h"
#include "stowkeep/SubtreeWatchInternal.h"

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a folder, and IN_EXCL_UNLINK drops
// events for entries that have already been unlinked.
constexpr uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;
// Time allowed to TakeMovedTo to find the IN_MOVED_TO with the same cookie; when none comes, the
// old name is reported as a removal.
constexpr int kRenameWaitMs = 20;

// The folder watch: the entries of one folder, not recursive.
class FolderWatch {
 public:
  // fd_ is declared before queue_, so the queue is built with the descriptor already created;
  // IN_NONBLOCK lets the queue drain without waiting.
  explicit FolderWatch(const char* path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), queue_(fd_) {
    // When the watch cannot be added, for example because the path is missing or not a folder, Fd
    // reports -1 and MonitorDirectory runs without this watch.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path, kEntryMask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  int Fd() const { return fd_; }

  // Delivers what happened through notify(name, action). False once the
  // folder itself is gone or the descriptor failed.
  template <class Notify>
  bool Process(Notify notify) {
    // A failed fill is handled like a vanished folder: the caller drops this watch.
    if (!queue_.Fill()) return false;
    bool alive = true;
    while (!queue_.Empty()) {
      stowkeep::WatchEvent event = queue_.Take();
      // Events were lost, so action 0 with an empty name tells the host to look again; the rest of
      // the batch is still delivered.
      if (event.mask & IN_Q_OVERFLOW) {
        notify(std::string(), 0);
        continue;
      }
      // The folder itself is gone, but later events already in the queue are still delivered
      // before false is returned.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        alive = false;
        continue;
      }
      if (event.mask & IN_ISDIR) continue;  // folder names belong to the subtree watch
      if (event.mask & IN_CREATE) {
        notify(event.name, 1);
      } else if (event.mask & IN_DELETE) {
        notify(event.name, 2);
      } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        notify(event.name, 3);
      } else if (event.mask & IN_MOVED_FROM) {
        stowkeep::WatchEvent to;
        // A rename inside the folder shares one cookie between its two events, so the old name (4)
        // is reported just before the new one (5).
        if (queue_.TakeMovedTo(event.cookie, kRenameWaitMs, to)) {
          notify(event.name, 4);
          notify(to.name, 5);
        } else {
          notify(event.name, 2);  // moved out of the folder
        }
      } else if (event.mask & IN_MOVED_TO) {
        notify(event.name, 1);  // moved in from elsewhere
      }
    }
    return alive;
  }

 private:
  int fd_;
  stowkeep::InotifyQueue queue_;
};

}  // namespace

// The counter starts at 0; Stop raises it, and poll in MonitorDirectory sees it as readable.
FileChangeNotifier::FileChangeNotifier() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Each copy makes its own eventfd, so destroying or stopping one object never closes or stops the
// other's loop.
FileChangeNotifier::FileChangeNotifier(const FileChangeNotifier& other)
    : text_(other.text_), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Assignment keeps this object's own stop descriptor and copies the text alone.
FileChangeNotifier& FileChangeNotifier::operator=(const FileChangeNotifier& other) {
  text_ = other.text_;
  return *this;
}

FileChangeNotifier::~FileChangeNotifier() {
  if (stopFd_ >= 0) ::close(stopFd_);
}

void FileChangeNotifier::OnFileNameChange(const char* folder, const char* file,
                                          unsigned long action) {
  Debug d("FileChangeNotifier::OnFileNameChange");
  d.print("File %s in folder %s has been changed (action=%0lx)\n", file, folder, action);
}

void FileChangeNotifier::OnFolderChange(const char* folder) {
  Debug d("FileChangeNotifier::OnFolderChange");
  d.print("Folder change in  %s has been detected.\n", folder);
}

void FileChangeNotifier::OnFolderNameChange(const char* folder, const char*, unsigned long) {
  OnFolderChange(folder);
}

void FileChangeNotifier::Stop() {
  // The counter is never read back, so every loop, now or later, sees it set.
  const uint64_t one = 1;
  // Nothing resets the counter, so the descriptor stays readable and every later MonitorDirectory
  // call returns at once.
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
    Debug d("FileChangeNotifier::Stop");
    d.logerror("Cannot signal the watch loop: %s\n", std::strerror(errno));
  }
}

bool FileChangeNotifier::MonitorDirectory(const char* path) {
  Debug d("FileChangeNotifier::MonitorDirectory");
  // A null path is watched as the empty path, which both watches then fail to start.
  if (path == nullptr) path = "";
  const std::string folder = path;
  std::unique_ptr<FolderWatch> entries = std::make_unique<FolderWatch>(path);
  if (entries->Fd() < 0) {
    d.logerror("ERROR: FindFirstChangeNotification function failed.\n");
    entries.reset();
  }
  std::unique_ptr<stowkeep::SubtreeWatch> folders = std::make_unique<stowkeep::SubtreeWatch>(
      folder, [this, &folder](const std::string& name, unsigned long action) {
        OnFolderNameChange(folder.c_str(), name.c_str(), action);
      });
  if (!folders->Ready()) {
    d.logerror("ERROR: FindFirstChangeNotification function failed.\n");
    folders.reset();
  }
  if (!entries && !folders) return false;

  for (;;) {
    d.print("Waiting for notification...\n");
    // A dropped watch gets descriptor -1, which poll ignores, so the loop keeps serving the
    // remaining watch.
    pollfd ready[3] = {{stopFd_, POLLIN, 0},
                       {entries ? entries->Fd() : -1, POLLIN, 0},
                       {folders ? folders->Fd() : -1, POLLIN, 0}};
    // A timeout of -1 waits without limit; a signal interruption (EINTR) just restarts the wait.
    const int count = ::poll(ready, 3, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      d.logerror("ERROR: Unhandled dwWaitStatus.\n");
      return true;
    }
    // Stop is checked first, so events that are ready together with the stop signal are not
    // delivered.
    if (ready[0].revents != 0) return true;
    if (entries && ready[1].revents != 0) {
      const bool alive = entries->Process([&](const std::string& name, unsigned long action) {
        OnFileNameChange(path, name.c_str(), action);
      });
      if (!alive) {
        d.logerror("ERROR: FindNextChangeNotification function failed.\n");
        entries.reset();
      }
    }
    if (folders && ready[2].revents != 0 && !folders->Process()) {
      d.logerror("ERROR: FindNextChangeNotification function failed.\n");
      folders.reset();
    }
    if (!entries && !folders) return false;  // the folder is gone
  }
}
