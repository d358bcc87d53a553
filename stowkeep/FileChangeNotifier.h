// FileChangeNotifier: watches a folder's entries and its subtree's folder names, calling the host's
// overrides.
#pragma once

#include <string>

#include "stowkeep/StowkeepExport.h"

// A host derives from this class and overrides the notification operations;
// the defaults only write a trace line. MonitorDirectory runs the watch loop
// on the calling thread until Stop.
//
// Two watches:
//   folder watch   the entries (not folders) of the folder itself, not
//                  recursive: OnFileNameChange with action 1 added, 2 removed,
//                  3 modified, 4 the old name and 5 the new name of a rename
//                  inside the folder (always delivered as 4 then 5). A rename
//                  out of the folder is a removal, into it an addition.
//   subtree watch  folder names anywhere below the folder (a watch per
//                  folder, added for folders created or moved in, which are
//                  then scanned for folders that appeared before their watch):
//                  OnFolderNameChange with the name relative to the folder and
//                  the same actions; its default calls OnFolderChange(folder).
// A full event queue is reported as action 0 with an empty name and followed
// by a rescan of the subtree. Every event is delivered, in the order it
// happened. Names are the file system's bytes, passed unchanged (they may
// hold newlines or invalid UTF-8).
//
// Threading: notifications run on the loop's thread, one at a time;
// overrides that share data with other threads guard it themselves. Stop
// may be called from any thread. The notifier must outlive its loops.
class STOWKEEP_API FileChangeNotifier {
 public:
  FileChangeNotifier();
  // Copies the text field only; the copy has its own stop signal.
  FileChangeNotifier(const FileChangeNotifier& other);
  FileChangeNotifier& operator=(const FileChangeNotifier& other);
  virtual ~FileChangeNotifier();

  // An entry of folder changed: file is its name relative to folder (empty
  // with action 0 after an overflow).
  virtual void OnFileNameChange(const char* folder, const char* file, unsigned long action);
  // A folder name changed somewhere below folder (the path given to
  // MonitorDirectory).
  virtual void OnFolderChange(const char* folder);
  // A folder name changed below folder: name relative to folder, action as
  // for OnFileNameChange. The default calls OnFolderChange(folder).
  virtual void OnFolderNameChange(const char* folder, const char* name, unsigned long action);

  // Starts the two watches on path and runs the loop until Stop. Returns
  // false at once (after one error line per watch) when neither watch can
  // be started; true when Stop ended the loop; false when both watches
  // ended because the folder itself was removed or moved away.
  bool MonitorDirectory(const char* path);
  // Ends every loop of this notifier (now, or at once when one starts
  // later). Thread-safe; a stopped notifier stays stopped.
  void Stop();

  // The text field: empty after construction, copied with the object.
  const std::string& GetText() const { return text_; }
  void SetText(const std::string& text) { text_ = text; }

 private:
  std::string text_;
  int stopFd_ = -1;
};
