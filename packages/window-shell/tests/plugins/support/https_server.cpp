#include "https_server.hpp"

#include "plugin_fixtures.hpp"

#include <libsoup/soup.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace corvel::shell::testing {

TestAuthority TestAuthority::make(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::path ca_pem = dir / (name + "-ca.pem"), ca_key = dir / (name + "-ca.key");
  // The -nodes option leaves the key unencrypted, so openssl never stops to ask for a passphrase,
  // and RANDFILE keeps its seed file inside the test's directory.
  auto r = run({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                ca_key.string(),
                "-out",
                ca_pem.string(),
                "-days",
                "2",
                "-subj",
                "/CN=" + name + " test authority",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               {"RANDFILE=" + (dir / ".rnd").string()});
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.output);
  return issue(dir, name, ca_pem, ca_key);
}

// Works with any authority's files, so several servers can share one. The result carries that
// authority's certificate along with the server's own pair, so a client can be told what to trust.
TestAuthority TestAuthority::issue(const fs::path& dir, const std::string& name, const fs::path& ca_pem,
                                   const fs::path& ca_key) {
  fs::create_directories(dir);
  TestAuthority a{ca_pem, dir / (name + "-server.pem"), dir / (name + "-server.key")};
  fs::path csr = dir / (name + ".csr"), ext = dir / (name + ".ext"), serial = dir / (name + ".srl");
  write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       a.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
      // The serial file beside the certificate, so an authority shared by several tests is
      // only read.
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", ca_key.string(), "-CAserial",
       serial.string(), "-CAcreateserial", "-out", a.server_pem.string(), "-days", "2", "-extfile", ext.string()},
  };
  // The order matters: the second command signs the request that the first one writes. A failure
  // throws with openssl's output before the next step runs.
  for (const auto& argv : steps) {
    auto r = run(argv, {"RANDFILE=" + (dir / ".rnd").string()});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.output);
  }
  return a;
}

// The mutex guards routes for the server's whole life. The thread sets base, error, loop and ctx
// once, before ready, and they stay unchanged afterwards.
struct TestServer::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Response> routes;
  std::string base;
  std::string error;
  bool ready = false;
  GMainLoop* loop = nullptr;
  GMainContext* ctx = nullptr;
  std::thread thread;
};

namespace {

void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* impl = static_cast<TestServer::Impl*>(data);
  Response r{404, "not found", ""};
  {
    std::lock_guard lock(impl->mu);
    // The route is copied under the lock, so the answer can be built without it even if a test
    // replaces the route meanwhile. A path with no exact match keeps the 404.
    if (auto it = impl->routes.find(path); it != impl->routes.end()) r = it->second;
  }
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  if (!r.location.empty())
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Location", r.location.c_str());
  // The body belongs to the local r, which is gone when this function returns, so libsoup must
  // take its own copy.
  soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

}  // namespace

TestServer::TestServer(const TestAuthority* tls, int port) : impl_(std::make_unique<Impl>()) {
  std::string cert = tls ? tls->server_pem.string() : "", key = tls ? tls->server_key.string() : "";
  // The thread gets copies of the two paths, so the authority need not outlive the constructor. It
  // uses Impl through a plain pointer, which holds because the thread is joined before Impl is
  // destroyed.
  impl_->thread = std::thread([impl = impl_.get(), cert, key, port] {
    GMainContext* ctx = g_main_context_new();
    // The context must be the thread's default before the server is created, so that its sockets
    // are served by the loop run below and not by the main context.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    SoupServer* server = nullptr;
    if (!cert.empty()) {
      GTlsCertificate* c = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &err);
      if (c) {
        server = soup_server_new("tls-certificate", c, nullptr);
        g_object_unref(c);
      }
    } else {
      server = soup_server_new(nullptr, nullptr);
    }
    if (server) {
      soup_server_add_handler(server, nullptr, serve, impl, nullptr);
      auto opts = SoupServerListenOptions(SOUP_SERVER_LISTEN_IPV4_ONLY | (cert.empty() ? 0 : SOUP_SERVER_LISTEN_HTTPS));
      // Clearing the pointer on a failed listen sends the code below down the error path, with the
      // reason in err.
      if (!soup_server_listen_local(server, static_cast<guint>(port), opts, &err)) g_clear_object(&server);
    }
    {
      std::lock_guard lock(impl->mu);
      if (server) {
        // The port is read back from the server because port 0 lets the system choose a free one.
        GSList* uris = soup_server_get_uris(server);
        auto* uri = static_cast<GUri*>(uris->data);
        impl->base =
            std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        impl->loop = g_main_loop_new(ctx, FALSE);
        impl->ctx = ctx;
      } else {
        impl->error = err ? err->message : "cannot start the server";
      }
      g_clear_error(&err);
      // Set on success and failure alike; otherwise a server that could not start would leave the
      // constructor waiting forever.
      impl->ready = true;
    }
    impl->cv.notify_all();
    if (server) {
      g_main_loop_run(impl->loop);
      soup_server_disconnect(server);
      g_object_unref(server);
      g_main_loop_unref(impl->loop);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  std::unique_lock lock(impl_->mu);
  // The condition also covers a thread that finished its setup before this wait began, when the
  // notification has already passed.
  impl_->cv.wait(lock, [&] { return impl_->ready; });
  if (!impl_->error.empty()) {
    lock.unlock();
    // A throwing constructor gets no destructor call, and destroying a thread that is still
    // joinable ends the program, so it is joined here first.
    impl_->thread.join();
    throw std::runtime_error("test server: " + impl_->error);
  }
}

TestServer::~TestServer() {
  // Through the server's own context, so the quit cannot come before the loop runs.
  if (impl_->loop)
    g_main_context_invoke(
        impl_->ctx,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
  impl_->thread.join();
}

// A second call for the same path replaces the answer, also while the server is running, and the
// next request gets the new one.
void TestServer::route(const std::string& path, Response r) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(r);
}

std::string TestServer::url(const std::string& path) const {
  // No lock is needed: base was written before the constructor returned and does not change after
  // that.
  return impl_->base + path;
}

}  // namespace corvel::shell::testing
