/*
 * Downloads an HTTPS address into a string, blocking the calling thread, within limits on time,
 * size and number of redirects. https_get sends one message per hop and follows redirects itself,
 * so that every new address passes the same scheme check as the first. During a send, the
 * certificate callback reads the ExtraTrust that https_get keeps up to date, while a Deadline
 * thread may cancel the shared cancellable. Failures come back as text in the expected's error.
 */
#include <corvel/shell/https_fetch.hpp>

#include "../glib/handles.hpp"

#include <libsoup/soup.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvel::shell::update {
namespace {

using UriPtr = GHandle<GUri, g_uri_unref>;
using MainContextPtr = GHandle<GMainContext, g_main_context_unref>;

// A response body stream: closed before its reference goes, as libsoup wants of a stream
// it handed out.
struct CloseAndUnref {
  void operator()(GInputStream* in) const {
    g_input_stream_close(in, nullptr, nullptr);
    g_object_unref(in);
  }
};
using BodyStream = std::unique_ptr<GInputStream, CloseAndUnref>;

// Makes a context the calling thread's default for as long as the guard lives.
class ThreadDefaultContext {
 public:
  // Push and pop have to happen on the same thread and in nested order, which a local variable
  // gives; a copy would pop twice.
  explicit ThreadDefaultContext(GMainContext* ctx) : ctx_(ctx) { g_main_context_push_thread_default(ctx_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(ctx_); }

 private:
  GMainContext* ctx_;
};

bool is_https(GUri* uri) {
  // A null address counts as not HTTPS, so a redirect that could not be parsed is refused by this
  // same test.
  return uri && g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0;
}

struct ExtraTrust {
  GObjectPtr<GTlsDatabase> db;
  // Borrowed from https_get's current address and set again before each send.
  GUri* uri = nullptr;  // the address being asked, for the host-name check
};

// The system store refused the peer; a test build's own authority may still vouch for it,
// with the same host-name check.
gboolean accept_certificate(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags, gpointer data) {
  auto* t = static_cast<ExtraTrust*>(data);
  if (!t->db || !t->uri) return FALSE;
  // g_uri_get_port gives -1 when the address names no port, and 443 is used then.
  auto identity = adopt_object(
      g_network_address_new(g_uri_get_host(t->uri), g_uri_get_port(t->uri) > 0 ? g_uri_get_port(t->uri) : 443));
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(t->db.get(), cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(),
                                  nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  // One flag, such as an expired certificate or a wrong host name, is enough to refuse.
  return flags == 0;
}

// Cancels the request when the deadline passes, however the server dribbles its bytes.
class Deadline {
 public:
  Deadline(GCancellable* c, std::chrono::milliseconds limit)
      : thread_([this, c, limit] {
          std::unique_lock lock(mu_);
          // The predicate covers spurious wake-ups and a destructor that set done_ before the wait
          // began. The cancellable is not referenced here, so it must outlive this object.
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
  // Declared last because the thread starts in the constructor and uses the mutex, condition and
  // flag at once.
  std::thread thread_;
};

}  // namespace

std::expected<std::string, std::string> https_get(const std::string& url, const FetchOptions& opts) {
  constexpr const char* kUnknown = "unknown error";
  GErrorHolder err;
  UriPtr current(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, err.out()));
  if (!current) return std::unexpected("invalid address " + url + ": " + err.message(kUnknown));
  if (!is_https(current.get())) return std::unexpected("refusing a non-HTTPS address: " + url);

  // Our own main context keeps libsoup's sources off the window's loop.
  MainContextPtr ctx(g_main_context_new());
  ThreadDefaultContext in_ctx(ctx.get());
  ExtraTrust trust;
  if (!opts.extra_ca_file.empty()) {
    trust.db = adopt_object(g_tls_file_database_new(opts.extra_ca_file.c_str(), err.out()));
    if (!trust.db) return std::unexpected("cannot read the extra certificate authority: " + err.message(kUnknown));
  }
  // libsoup counts in whole seconds and takes 0 as no timeout, so 500 ms becomes 1 and 2500 ms
  // becomes 2. The exact overall limit is the Deadline's.
  auto seconds = static_cast<guint>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.timeout).count()));
  auto session = adopt_object(soup_session_new_with_options("timeout", seconds, "idle-timeout", seconds, "user-agent",
                                                            "Osmira-Updater", nullptr));
  auto cancel = adopt_object(g_cancellable_new());
  auto failure = [&] {
    // Only the Deadline cancels this request, so a cancelled state means the time ran out.
    return g_cancellable_is_cancelled(cancel.get()) ? std::string("the request timed out") : err.message(kUnknown);
  };
  // Stands only if the loop runs out of hops; the other ways out overwrite it.
  std::expected<std::string, std::string> result = std::unexpected(std::string("too many redirects"));
  Deadline deadline(cancel.get(), opts.timeout);
  // The first request is not a redirect: a limit of 3 allows four requests, and 0 allows one.
  for (int hop = 0; hop <= opts.max_redirects; ++hop) {
    auto msg = adopt_object(soup_message_new_from_uri("GET", current.get()));
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    trust.uri = current.get();
    g_signal_connect(msg.get(), "accept-certificate", G_CALLBACK(accept_certificate), &trust);
    BodyStream in(soup_session_send(session.get(), msg.get(), cancel.get(), err.out()));
    if (!in) {
      result = std::unexpected(failure());
      break;
    }
    guint status = soup_message_get_status(msg.get());
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* header = soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
      std::string location = header ? header : "";
      // A relative Location is resolved against the current address: from /dl/latest, "v2/app"
      // leads to /dl/v2/app. A missing header gives null and is refused below.
      UriPtr next(header ? g_uri_parse_relative(current.get(), header, G_URI_FLAGS_ENCODED, nullptr) : nullptr);
      if (!is_https(next.get())) {
        result = std::unexpected("refusing a redirect to a non-HTTPS address: " + location);
        break;
      }
      // Frees the address trust.uri points to; the next pass sets that pointer again before
      // sending.
      current = std::move(next);
      continue;
    }
    if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
      const char* reason = soup_message_get_reason_phrase(msg.get());
      result = std::unexpected("the server answered " + std::to_string(status) + " " + (reason ? reason : ""));
      break;
    }
    goffset declared = soup_message_headers_get_content_length(soup_message_get_response_headers(msg.get()));
    // Refuses early, before reading the body. A length that is not declared reads as 0, leaving
    // the limit to the check in the read loop.
    if (declared > 0 && static_cast<std::size_t>(declared) > opts.max_bytes) {
      result = std::unexpected("the download exceeds " + std::to_string(opts.max_bytes) + " bytes");
      break;
    }
    std::string body;
    char buf[64 * 1024];
    for (;;) {
      gssize n = g_input_stream_read(in.get(), buf, sizeof buf, cancel.get(), err.out());
      if (n < 0) {
        result = std::unexpected(failure());
        break;
      }
      if (n == 0) {
        result = std::move(body);
        break;
      }
      // Tested before appending, so the body never grows past the limit: with a limit of 100 and
      // 90 bytes held, 10 more are accepted and 11 are refused.
      if (body.size() + static_cast<std::size_t>(n) > opts.max_bytes) {
        result = std::unexpected("the download exceeds " + std::to_string(opts.max_bytes) + " bytes");
        break;
      }
      body.append(buf, static_cast<std::size_t>(n));
    }
    // The breaks above leave just the read loop; this one ends the hops, so the address is not
    // requested again.
    break;
  }
  return result;
}

}  // namespace corvel::shell::update
