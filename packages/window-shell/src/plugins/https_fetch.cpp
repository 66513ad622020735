#include <corvel/shell/https_fetch.hpp>

#include <libsoup/soup.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvel::shell::update {
namespace {

std::string take_error(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

bool is_https(GUri* uri) {
  return uri && g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0;
}

struct ExtraTrust {
  GTlsDatabase* db = nullptr;
  GUri* uri = nullptr;  // the address being asked, for the host-name check
};

// The system store refused the peer; a test build's own authority may still vouch for it,
// with the same host-name check.
gboolean accept_certificate(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags, gpointer data) {
  auto* t = static_cast<ExtraTrust*>(data);
  if (!t->db || !t->uri) return FALSE;
  GSocketConnectable* identity =
      g_network_address_new(g_uri_get_host(t->uri), g_uri_get_port(t->uri) > 0 ? g_uri_get_port(t->uri) : 443);
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(t->db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
                                  G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  g_object_unref(identity);
  return flags == 0;
}

// Cancels the request when the deadline passes, however the server dribbles its bytes.
class Deadline {
 public:
  Deadline(GCancellable* c, std::chrono::milliseconds limit)
      : thread_([this, c, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::string, std::string> https_get(const std::string& url, const FetchOptions& opts) {
  GError* err = nullptr;
  GUri* current = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (!current) return std::unexpected("invalid address " + url + ": " + take_error(err));
  if (!is_https(current)) {
    g_uri_unref(current);
    return std::unexpected("refusing a non-HTTPS address: " + url);
  }

  // Our own main context keeps libsoup's sources off the window's loop.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  ExtraTrust trust;
  if (!opts.extra_ca_file.empty()) {
    trust.db = g_tls_file_database_new(opts.extra_ca_file.c_str(), &err);
    if (!trust.db) {
      std::string e = take_error(err);
      g_uri_unref(current);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      return std::unexpected("cannot read the extra certificate authority: " + e);
    }
  }
  auto seconds = static_cast<guint>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.timeout).count()));
  SoupSession* session = soup_session_new_with_options("timeout", seconds, "idle-timeout", seconds, "user-agent",
                                                       "Osmira-Updater", nullptr);
  GCancellable* cancel = g_cancellable_new();
  std::expected<std::string, std::string> result = std::unexpected(std::string("too many redirects"));
  {
    Deadline deadline(cancel, opts.timeout);
    for (int hop = 0; hop <= opts.max_redirects; ++hop) {
      SoupMessage* msg = soup_message_new_from_uri("GET", current);
      soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
      trust.uri = current;
      g_signal_connect(msg, "accept-certificate", G_CALLBACK(accept_certificate), &trust);
      GInputStream* in = soup_session_send(session, msg, cancel, &err);
      if (!in) {
        result = std::unexpected(g_cancellable_is_cancelled(cancel) ? std::string("the request timed out")
                                                                    : take_error(err));
        g_object_unref(msg);
        break;
      }
      guint status = soup_message_get_status(msg);
      if (SOUP_STATUS_IS_REDIRECTION(status)) {
        // The header's text belongs to the message, which goes before the text is used.
        const char* header = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location");
        std::string location = header ? header : "";
        GUri* next = header ? g_uri_parse_relative(current, header, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
        g_input_stream_close(in, nullptr, nullptr);
        g_object_unref(in);
        g_object_unref(msg);
        if (!is_https(next)) {
          result = std::unexpected("refusing a redirect to a non-HTTPS address: " + location);
          if (next) g_uri_unref(next);
          break;
        }
        g_uri_unref(current);
        current = next;
        continue;
      }
      if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
        result = std::unexpected("the server answered " + std::to_string(status) + " " +
                                 (soup_message_get_reason_phrase(msg) ? soup_message_get_reason_phrase(msg) : ""));
        g_input_stream_close(in, nullptr, nullptr);
        g_object_unref(in);
        g_object_unref(msg);
        break;
      }
      goffset declared = soup_message_headers_get_content_length(soup_message_get_response_headers(msg));
      std::string body;
      bool failed = false;
      if (declared > 0 && static_cast<std::size_t>(declared) > opts.max_bytes) {
        result = std::unexpected("the download exceeds " + std::to_string(opts.max_bytes) + " bytes");
        failed = true;
      }
      char buf[64 * 1024];
      while (!failed) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, cancel, &err);
        if (n < 0) {
          result = std::unexpected(g_cancellable_is_cancelled(cancel) ? std::string("the request timed out")
                                                                      : take_error(err));
          err = nullptr;
          failed = true;
        } else if (n == 0) {
          break;
        } else if (body.size() + static_cast<std::size_t>(n) > opts.max_bytes) {
          result = std::unexpected("the download exceeds " + std::to_string(opts.max_bytes) + " bytes");
          failed = true;
        } else {
          body.append(buf, static_cast<std::size_t>(n));
        }
      }
      if (err) g_clear_error(&err);
      g_input_stream_close(in, nullptr, nullptr);
      g_object_unref(in);
      g_object_unref(msg);
      if (!failed) result = std::move(body);
      break;
    }
  }
  g_object_unref(cancel);
  g_object_unref(session);
  if (trust.db) g_object_unref(trust.db);
  g_uri_unref(current);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return result;
}

}  // namespace corvel::shell::update
