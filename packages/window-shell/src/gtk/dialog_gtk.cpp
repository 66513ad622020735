// The dialog plugin's GTK half: a file chooser for "open" and a message box for "message",
// both modal to the calling window and answered from their "response" signal, so the main
// loop (and every other command) keeps running while the user decides. Under automation an
// answers file stands in for the user.

#include "impl.hpp"

#include "../glib/handles.hpp"

#include <corvel/shell/dialog.hpp>

#include <memory>

namespace corvel::shell {
namespace {

struct Plugin {
  DialogHooks hooks;
  std::unique_ptr<ScriptedAnswers> scripted;  // created at the first dialog under automation
  bool scripted_checked = false;
};

void report_folders(const Plugin& plugin, const OpenRequest& req, const std::vector<std::string>& chosen) {
  if (!req.directory || !plugin.hooks.folder_chosen) return;
  for (const auto& p : chosen) plugin.hooks.folder_chosen(std::filesystem::path(p));
}

std::vector<std::string> paths_of(const Json& reply) {
  std::vector<std::string> out;
  if (reply.is_string()) out.push_back(reply.get<std::string>());
  if (reply.is_array())
    for (const auto& p : reply) out.push_back(p.get<std::string>());
  return out;
}

// A job lives as long as its dialog's handler: a dialog that goes without answering (its
// window was destroyed under it) drops the job's Reply, which answers the call for it.
template <class Job>
void free_job(gpointer data, GClosure*) {
  delete static_cast<Job*>(data);
}

struct OpenJob {
  std::shared_ptr<Plugin> plugin;
  OpenRequest req;
  Reply reply;
};

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The reference show_open made the dialog with; letting go of it frees the job too.
  auto owned = adopt_object(dialog);
  auto* job = static_cast<OpenJob*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  report_folders(*job->plugin, job->req, chosen);
  job->reply.ok(open_reply(job->req, chosen));
}

void show_open(Window* w, std::shared_ptr<Plugin> plugin, OpenRequest req, Reply reply) {
  GtkFileChooserAction action = req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = !req.title.empty() ? req.title : req.directory ? "Open Folder" : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), w ? w->window : nullptr, action, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), req.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Without a starting folder GTK opens on "Recent", where a folder cannot be chosen.
  const char* start = req.default_path ? req.default_path->c_str() : g_get_home_dir();
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start);
  auto* job = new OpenJob{std::move(plugin), std::move(req), std::move(reply)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_open_response), job, free_job<OpenJob>, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageJob {
  MessageRequest req;
  Reply reply;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<MessageJob*>(data);
  const auto& buttons = job->req.buttons;
  // Escape and the close button answer like the last button: with "Remove" and "Cancel",
  // dismissing the box never counts as a yes.
  std::size_t index = response >= 0 && static_cast<std::size_t>(response) < buttons.size()
                          ? static_cast<std::size_t>(response)
                          : buttons.size() - 1;
  job->reply.ok(buttons[index]);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees the job with the dialog
}

// Button labels are mnemonic text in GTK; a label's own "_" must stay visible.
std::string literal_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void show_message(Window* w, MessageRequest req, Reply reply) {
  GtkMessageType type = req.kind == "warning" ? GTK_MESSAGE_WARNING
                        : req.kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(w ? w->window : nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, GTK_BUTTONS_NONE, "%s", req.message.c_str());
  if (!req.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), req.title.c_str());
  // GTK puts the last-added button at the far end, where the confirming one belongs.
  for (std::size_t i = req.buttons.size(); i-- > 0;)
    gtk_dialog_add_button(GTK_DIALOG(dialog), literal_label(req.buttons[i]).c_str(), static_cast<gint>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(req.buttons.size() - 1));
  auto* job = new MessageJob{std::move(req), std::move(reply)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), job, free_job<MessageJob>,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

ScriptedAnswers* scripted_answers(Plugin& plugin, const App& app) {
  if (!plugin.scripted_checked) {
    plugin.scripted_checked = true;
    if (auto file = dialog_answers_file(app.options().automation))
      plugin.scripted = std::make_unique<ScriptedAnswers>(*file);
  }
  return plugin.scripted.get();
}

void handle(const std::shared_ptr<Plugin>& plugin, Host& host, CommandCall call, Reply reply) {
  auto* app = dynamic_cast<App*>(&host);
  if (!app) return reply.error("the dialog plugin needs the window shell's application");
  Window* w = impl_of(*app).find_window(call.window);
  if (call.name == "open") {
    auto req = parse_open_request(call.args);
    if (!req) return reply.error(req.error());
    if (auto* script = scripted_answers(*plugin, *app)) {
      auto answer = script->answer_open(*req);
      if (!answer) return reply.error(answer.error());
      report_folders(*plugin, *req, paths_of(*answer));
      return reply.ok(*answer);
    }
    return show_open(w, plugin, std::move(*req), std::move(reply));
  }
  if (call.name == "message") {
    auto req = parse_message_request(call.args);
    if (!req) return reply.error(req.error());
    if (auto* script = scripted_answers(*plugin, *app)) {
      auto answer = script->answer_message(*req);
      if (!answer) return reply.error(answer.error());
      return reply.ok(*answer);
    }
    return show_message(w, std::move(*req), std::move(reply));
  }
  reply.error("command plugin:dialog|" + call.name + " is not implemented yet");
}

}  // namespace

PluginSpec dialog_plugin(DialogHooks hooks) {
  auto plugin = std::make_shared<Plugin>();
  plugin->hooks = std::move(hooks);
  PluginSpec spec;
  spec.name = "dialog";
  spec.handler = [plugin](Host& host, CommandCall call, Reply reply) {
    handle(plugin, host, std::move(call), std::move(reply));
  };
  return spec;
}

}  // namespace corvel::shell
