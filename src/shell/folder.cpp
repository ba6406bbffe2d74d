/*
 * Turns a blocking question from a worker thread into a dialog on the main thread, with one
 * promise per question carrying the path back. Pick records the question and queues show on the
 * main context; the dialog's response or CancelAll fulfils the promise, and Pick then removes the
 * question. The mutex guards the closed flag and the list of questions, and is not held while Pick
 * waits. Without a chooser, the bound operation answers with a download folder created on demand.
 */
#include "shell/folder.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <future>
#include <string_view>
#include <utility>

#include "glib/ptr.h"
#include "logging/logging.h"

namespace velto::shell {

struct FolderChooser::Question {
  std::promise<std::string> answer;
  // CancelAll can answer a question still queued for the main thread, and show then answers it
  // again; a second set_value would throw, so only the first answer counts.
  std::once_flag answered;
  GtkFileChooserNative* dialog = nullptr;  // main thread only; owned while shown

  void Answer(std::string path) {
    std::call_once(answered, [&] { answer.set_value(std::move(path)); });
  }
};

FolderChooser::FolderChooser(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

Result<std::string> FolderChooser::Pick() {
  auto q = std::make_shared<Question>();
  auto answer = q->answer.get_future();
  {
    // Testing closed_ and adding the question under one lock means CancelAll either finds it in
    // the list or has already made this call return.
    std::lock_guard lock(mu_);
    if (closed_) return std::string();
    open_.push_back(q);
  }
  struct Call {
    std::shared_ptr<FolderChooser> self;
    std::shared_ptr<Question> q;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->self->show(call->q);
        return G_SOURCE_REMOVE;
      },
      new Call{shared_from_this(), q},  // NOLINT(cppcoreguidelines-owning-memory): freed below
      [](gpointer data) { delete static_cast<Call*>(data); });
  // mu_ must be free during this wait, since show and CancelAll both take it before they answer.
  std::string path = answer.get();
  std::lock_guard lock(mu_);
  std::erase(open_, q);
  return path;
}

void FolderChooser::show(const std::shared_ptr<Question>& q) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      q->Answer("");
      return;
    }
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(kChooserTitle, parent_ ? parent_() : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  q->dialog = dialog;
  // The signal holds the question until the dialog answers or is released.
  auto* held = new std::shared_ptr<Question>(q);  // NOLINT(cppcoreguidelines-owning-memory): freed by the closure
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto& question = *static_cast<std::shared_ptr<Question>*>(data);
        // Stays empty on cancel, and also for a chosen folder that has no local path.
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (const glib::GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))); file) {
            if (const glib::GCharPtr p(g_file_get_path(file.get())); p) path = p.get();
          }
        }
        // Cleared before the release below, so that CancelAll cannot reach a dialog that is gone.
        question->dialog = nullptr;
        question->Answer(std::move(path));
        g_object_unref(d);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Question>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void FolderChooser::CancelAll() {
  std::vector<std::shared_ptr<Question>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Working on a copy lets the answers go out without mu_, which a woken Pick needs to remove
    // its question.
    open = open_;
  }
  for (auto& q : open) {
    if (q->dialog != nullptr) {
      GtkFileChooserNative* d = std::exchange(q->dialog, nullptr);
      g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_ID, g_signal_lookup("response", GTK_TYPE_NATIVE_DIALOG),
                                           0, nullptr, nullptr, nullptr);
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
      g_object_unref(d);
    }
    q->Answer("");
  }
}

namespace {

// The same folder: its identity when both exist, else the same path.
bool sameFolder(const std::string& a, const std::string& b) {
  GStatBuf sa{}, sb{};
  if (g_stat(a.c_str(), &sa) == 0 && g_stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  // Purely textual, so it works for a missing folder: "/home/u/x/.." becomes "/home/u". Symbolic
  // links are only seen through by the device and inode comparison above.
  const glib::GCharPtr ca(g_canonicalize_filename(a.c_str(), "/"));
  const glib::GCharPtr cb(g_canonicalize_filename(b.c_str(), "/"));
  return std::string_view(ca.get()) == cb.get();
}

}  // namespace

Result<std::string> DefaultDownloadFolder() {
  const std::string home = g_get_home_dir();
  std::string dir;
  // xdg-user-dirs names the home folder itself for a folder it did not find: that is no
  // destination (a share's ".config/autostart" would land in the user's configuration).
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      xdg != nullptr && *xdg != '\0' && !sameFolder(xdg, home)) {
    dir = xdg;
  } else {
    const glib::GCharPtr downloads(g_build_filename(home.c_str(), "Downloads", nullptr));
    dir = downloads.get();
  }
  // A folder that already exists counts as success.
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
    return Error::FromErrno("create the download folder " + dir, errno);
  }
  return dir;
}

void BindPickDownloadDir(app::App& app, std::shared_ptr<FolderChooser> chooser) {
  if (!chooser) {
    app.Bind("PickDownloadDir", [] { return DefaultDownloadFolder(); });
    return;
  }
  // The captured pointer keeps the chooser alive for as long as the binding exists.
  app.Bind("PickDownloadDir", [chooser]() -> Result<std::string> { return chooser->Pick(); });
}

}  // namespace velto::shell
