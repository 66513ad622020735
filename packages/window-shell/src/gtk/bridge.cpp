// The IPC bridge: page-to-native calls through a script message handler with reply, the
// permission check, routing to the shell's own plugins, the registered plugins and the
// application's handler, and the navigation rules that keep the view on its origin.

#include "impl.hpp"

#include "bridge_script.hpp"

#include "../glib/handles.hpp"

#include <corvel/shell/spawn.hpp>

#include <array>
#include <iostream>

namespace corvel::shell {
namespace {

constexpr const char* kHandlerName = "corvel";
constexpr std::string_view kShellVersion = "0.1.0";

Window* window_of_view(App::Impl* impl, WebKitWebView* view) {
  for (auto& [label, w] : impl->windows)
    if (w->view == view) return w.get();
  return nullptr;
}

struct CallSite {
  App::Impl* impl;
  WebKitWebView* view;
};

using ScriptReplyPtr = GHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// What a page call's answer needs: WebKit's reply handle and the context its value is made
// in. Neither may be let go of off the running loop (WebKit is single-threaded); an answer
// that never reached the loop (posted as the loop ended) leaves them to the process.
struct PendingCall {
  PendingCall(WebKitScriptMessageReply* m, JSCContext* c)
      : msg(webkit_script_message_reply_ref(m)), ctx(retain_object(c)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (g_main_context_is_owner(g_main_context_default())) return;
    (void)msg.release();
    (void)ctx.release();
  }

  ScriptReplyPtr msg;
  GObjectPtr<JSCContext> ctx;
};

// Completes a page call on the main thread, whichever thread the handler replied from. The
// reply value is made in the context WebKit gave the call's message (a context of our own,
// shared by every reply, crashed WebKit's serialisation of large replies after a few calls).
Reply make_reply(WebKitScriptMessageReply* msg, JSCContext* ctx) {
  auto call = std::make_shared<PendingCall>(msg, ctx);
  return Reply([call = std::move(call)](ReplyText r) mutable {
    std::string envelope =
        r ? "{\"ok\":true,\"value\":" + *r + "}" : "{\"ok\":false,\"error\":" + json_quote(r.error()) + "}";
    // The call moves into the delivery, so its last holder lets go of it on the main thread.
    auto deliver = [call = std::move(call), envelope = std::move(envelope)] {
      // The reply crosses as JSON text that the page parses itself: an object handed over
      // as a value reaches the page with its keys in another order, and the page must see
      // a record's fields in the order the command wrote them.
      auto value = adopt_object(jsc_value_new_string(call->ctx.get(), envelope.c_str()));
      webkit_script_message_reply_return_value(call->msg.get(), value.get());
    };
    if (g_main_context_is_owner(g_main_context_default()))
      deliver();
    else
      post_to_main(std::move(deliver));
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply_msg, gpointer data) {
  auto* site = static_cast<CallSite*>(data);
  Reply reply = make_reply(reply_msg, jsc_value_get_context(message));
  Window* w = window_of_view(site->impl, site->view);
  if (!w) {
    reply.error("the calling window is gone");
    return TRUE;
  }
  Json msg;
  if (jsc_value_is_string(message)) {
    GMallocPtr<char> text(jsc_value_to_string(message));
    msg = Json::parse(text.get(), nullptr, false);
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply.error("malformed command call");
    return TRUE;
  }
  std::string name = msg["cmd"].get<std::string>();
  // Only the application's own main frame holds the token, and only while the view shows
  // the application's origin: a foreign document (another origin, a sandboxed frame, a page
  // the view was sent to) reaches nothing.
  bool from_app = msg.contains("t") && msg["t"].is_string() && msg["t"].get<std::string>() == site->impl->token &&
                  site->impl->is_app_uri(webkit_web_view_get_uri(site->view));
  if (!from_app) {
    reply.error("Command " + name + " not allowed: the calling page is not the application's own");
    return TRUE;
  }
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  site->impl->handle_call(w, name, std::move(args), std::move(reply));
  return TRUE;
}

void spawn_xdg_open(const std::string& uri) {
  if (auto r = spawn_detached({"xdg-open", uri}); !r)
    std::cerr << "[corvel-shell] cannot start xdg-open for " << uri << ": " << r.error() << std::endl;
}

bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// WebKit marks what a person's input started; of that, a link followed in place, or any
// window opened (a link with a target, window.open from a click handler).
bool is_user_link(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
  if (!webkit_navigation_action_is_user_gesture(action)) return false;
  return type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (impl->is_app_uri(uri)) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);  // one window only
      return TRUE;
    }
    return FALSE;
  }
  std::string_view u(uri ? uri : "");
  if (impl->trace) std::cerr << "[corvel-shell] navigation " << type << " to " << u << std::endl;
  // A web address never loads in the view. It goes to the desktop's browser only when a
  // person asked for it: a click on a link (or a click that opens a window). A frame that
  // navigates itself, or a script that sets an address without a click, opens nothing.
  if (is_web_link(u)) {
    if (is_user_link(action, type))
      spawn_xdg_open(std::string(u));
    else if (impl->trace)
      std::cerr << "[corvel-shell] not opened without a click: " << u << std::endl;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Frames of the page's own making (srcdoc, blank) inherit or lose its origin and get no
  // token; anything else (data:, file:, other schemes) is not loaded at all.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u == "about:blank" || u == "about:srcdoc"))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Should the main frame ever commit a document of another origin, the application's
    // page is put back; the bridge answers such a document nothing meanwhile.
    if (!impl->is_app_uri(webkit_web_view_get_uri(view))) {
      std::string home = impl->ctx->origin() + "/index.html";
      webkit_web_view_load_uri(view, home.c_str());
    }
    if (Window* w = window_of_view(impl, view)) {
      impl->events.page_committed(w->label);  // a new document has none of the old one's listeners
      ++w->page;
      std::string label = w->label;
      std::uint64_t page = w->page;
      for (const auto& fn : impl->page_listeners) fn(label, page);
    }
    return;
  }
}

Window* target_window(App::Impl* impl, Window* caller, const Json& args) {
  if (args.is_object() && args.contains("label") && args["label"].is_string())
    return impl->find_window(args["label"].get<std::string>());
  return caller;
}

void window_command(App::Impl* impl, Window* caller, const std::string& cmd, const Json& args, const Reply& reply) {
  Window* w = target_window(impl, caller, args);
  if (!w) return reply.error("window not found");
  GtkWindow* gw = w->window;
  if (cmd == "close") {
    gtk_window_close(gw);  // raises the close request like the close button
    return reply.ok(nullptr);
  }
  if (cmd == "destroy") {
    reply.ok(nullptr);
    impl->destroy_window(w);
    return;
  }
  if (cmd == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return reply.ok(nullptr);
  }
  if (cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw))
      gtk_window_unmaximize(gw);
    else
      gtk_window_maximize(gw);
    return reply.ok(nullptr);
  }
  if (cmd == "is_focused") return reply.ok(gtk_window_is_active(gw) ? true : false);
  if (cmd == "is_maximized") return reply.ok(gtk_window_is_maximized(gw) ? true : false);
  if (cmd == "is_fullscreen") return reply.ok(w->state.fullscreen);
  if (cmd == "is_visible") return reply.ok(gtk_widget_get_visible(GTK_WIDGET(gw)) ? true : false);
  if (cmd == "is_decorated") return reply.ok(gtk_window_get_decorated(gw) ? true : false);
  if (cmd == "title") return reply.ok(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (cmd == "scale_factor") return reply.ok(gtk_widget_get_scale_factor(GTK_WIDGET(gw)));
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    return reply.ok(Json{{"width", width * scale}, {"height", height * scale}});
  }
  reply.error("command plugin:window|" + cmd + " not found");
}

// The shell's own event plugin: the page's listeners and the events it emits itself.
bool event_command(App::Impl& impl, Window* w, std::string_view cmd, Json& args, const Reply& reply) {
  if (cmd == "listen" || cmd == "unlisten") {
    if (!args.contains("event") || !args["event"].is_string()) {
      reply.error("missing event name");
      return true;
    }
    std::string event = args["event"].get<std::string>();
    if (!is_valid_event_name(event)) {
      reply.error(std::string(kInvalidEventName));
      return true;
    }
    if (cmd == "listen") {
      impl.events.listen(w->label, event);
      reply.ok(args.value("handler", Json()));
      return true;
    }
    impl.events.unlisten(w->label, event);
    reply.ok(nullptr);
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    if (!args.contains("event") || !args["event"].is_string()) {
      reply.error("missing event name");
      return true;
    }
    std::string event = args["event"].get<std::string>();
    Json payload = args.value("payload", Json());
    if (impl.trace)
      std::cerr << "[corvel-shell] page emitted " << event << " at "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         impl.started)
                       .count()
                << " ms" << std::endl;
    std::expected<void, std::string> r;
    if (cmd == "emit")
      r = impl.self->emit(event, std::move(payload));
    else
      r = impl.self->emit_to(args.value("target", std::string()), event, std::move(payload));
    if (!r)
      reply.error(r.error());
    else
      reply.ok(nullptr);
    return true;
  }
  return false;
}

bool window_plugin(App::Impl& impl, Window* w, std::string_view cmd, Json& args, const Reply& reply) {
  window_command(&impl, w, std::string(cmd), args, reply);
  return true;
}

// The application's own facts.
bool app_command(App::Impl& impl, Window*, std::string_view cmd, Json&, const Reply& reply) {
  if (cmd == "name")
    reply.ok(impl.ctx->product_name);
  else if (cmd == "version")
    reply.ok(impl.ctx->version);
  else if (cmd == "identifier")
    reply.ok(impl.ctx->identifier);
  else if (cmd == "shell_version")
    reply.ok(std::string(kShellVersion));
  else if (cmd == "supports_multiple_windows")
    reply.ok(false);
  else
    return false;
  return true;
}

// A plugin the shell serves itself, ahead of the registered ones; a command it does not know
// (false) goes on to a registered plugin of the same name, if any.
struct BuiltinPlugin {
  std::string_view name;
  bool (*serve)(App::Impl& impl, Window* w, std::string_view cmd, Json& args, const Reply& reply);
};

constexpr std::array kBuiltinPlugins{
    BuiltinPlugin{"event", event_command},
    BuiltinPlugin{"window", window_plugin},
    BuiltinPlugin{"app", app_command},
};

}  // namespace

bool App::Impl::is_app_uri(const char* uri) const {
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = ctx->origin();
  if (!u.starts_with(origin)) return false;
  u.remove_prefix(origin.size());
  return u.empty() || u[0] == '/' || u[0] == '?' || u[0] == '#';
}

void App::Impl::install_bridge(Window* w) {
  auto* ucm = webkit_web_view_get_user_content_manager(w->view);
  std::string allow = ctx->origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string token_script = "window.__corvelBridgeToken = " + json_quote(token) + ";";
  for (const std::string& source : {token_script, std::string(kBridgeScript)}) {
    GHandle<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(ucm, script.get());
  }
  auto* site = new CallSite{this, w->view};
  g_signal_connect_data(
      ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(), G_CALLBACK(on_message), site,
      [](gpointer p, GClosure*) { delete static_cast<CallSite*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void App::Impl::handle_call(Window* w, std::string_view name, Json args, Reply reply) {
  if (auto allowed = ctx->acl.check(name, w->label, true); !allowed) return reply.error(allowed.error());
  if (!args.is_object()) args = Json::object();

  if (!name.starts_with(kPluginPrefix)) {
    if (!app_handler) return reply.error("command " + std::string(name) + " not found");
    return app_handler(*self, CommandCall{std::string(name), std::move(args), w->label, w->page}, std::move(reply));
  }
  std::string_view rest = name.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return reply.error("command " + std::string(name) + " not found");
  std::string plugin(rest.substr(0, bar));
  std::string cmd(rest.substr(bar + 1));

  for (const auto& b : kBuiltinPlugins) {
    if (b.name == plugin && b.serve(*this, w, cmd, args, reply)) return;
  }
  for (const auto& p : plugins) {
    if (p.name != plugin) continue;
    if (!p.handler) return reply.error("command " + std::string(name) + " is not implemented yet");
    return p.handler(*self, CommandCall{cmd, std::move(args), w->label, w->page}, std::move(reply));
  }
  reply.error("command " + std::string(name) + " not found");
}

}  // namespace corvel::shell
