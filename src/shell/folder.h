// The folder chooser behind `PickDownloadDir`: the native chooser of the desktop (through the
// desktop portal where one runs) titled "Choose where to save", or, on a machine without a display,
// the user's download folder (made when missing).
//
// Threads: Pick is called on a worker thread and waits while the chooser shows on the main thread;
// CancelAll is called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "base/error.h"

namespace velto::shell {

inline constexpr const char* kChooserTitle = "Choose where to save";

class FolderChooser : public std::enable_shared_from_this<FolderChooser> {
 public:
  // parent answers the window the chooser belongs to (may answer null); called on the main thread.
  explicit FolderChooser(std::function<GtkWindow*()> parent);

  // The chosen folder's path, "" when the user cancels. Never call it on the main thread: it waits
  // for the main loop to show the chooser.
  Result<std::string> Pick();
  // Every open or pending question answers as cancelled, and later ones at once (shut-down).
  void CancelAll();

  struct Question;

 private:
  void show(const std::shared_ptr<Question>& q);

  std::function<GtkWindow*()> parent_;
  std::mutex mu_;
  bool closed_ = false;                              // guarded by mu_
  std::vector<std::shared_ptr<Question>> open_;      // guarded by mu_
};

// The user's download folder (XDG), else ~/Downloads; made when missing. Never the home folder
// itself.
Result<std::string> DefaultDownloadFolder();

// Binds `PickDownloadDir`: through chooser when there is one, else the default download folder.
void BindPickDownloadDir(app::App& app, std::shared_ptr<FolderChooser> chooser);

}  // namespace velto::shell
