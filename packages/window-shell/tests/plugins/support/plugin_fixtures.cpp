/*
 * Supplies what the plugin tests share: folders that remove themselves, child processes with
 * captured output, archives assembled byte by byte, and minisign-style keys and signatures. A
 * typical path is TarWriter to targz(), those bytes to sign() with a key from sodium_key(), and
 * pubkey_setting() of the same key to the plugin, which call_plugin() then drives to a reply.
 * sodium_key() also initialises libsodium, so it precedes signing. A global test environment
 * points HOME and the XDG folders at a temporary folder before the first test runs.
 */
#include "plugin_fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

// Sanitizer builds. LeakSanitizer: GIO loads its TLS backend with dlopen, and the leak
// check's walk over such a module's thread-local blocks crashes the checker itself; without
// that walk, what GLib, GIO and libsoup keep per thread looks unreferenced, so those
// library-owned blocks are left out. ThreadSanitizer: GLib's locks are futexes it cannot see,
// so the libraries' own threads (proxy lookup, TLS, D-Bus workers) look racy among themselves.
extern "C" const char* __lsan_default_options() {
  return "use_tls=0";
}
// One pattern per line; a leaked block is left out when a frame of its allocation stack matches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\nleak:libsoup-3.0.so\n"
         "leak:libgnutls.so\nleak:_dlerror_run\nleak:__vasprintf_internal\n";
}
extern "C" const char* __tsan_default_suppressions() {
  // The TLS and proxy modules are loaded and unloaded by GIO: only stack matches for those.
  return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\ncalled_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libsoup-3.0.so\nrace:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
         "race:libsoup-3.0.so\nrace:libproxy.so\nrace:libgiolibproxy.so\nrace:libgiognutls.so\nrace:libgnutls.so\n"
         "mutex:libgiognutls.so\nmutex:libglib-2.0.so\nmutex:libgio-2.0.so\n";
}

namespace corvel::shell::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a mutable buffer, and the finished
  // name is read back from it.
  std::string templ = (fs::temp_directory_path() / "corvel-plugin-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Creates the parent folders and replaces existing contents. The temporary stream is closed at the
// end of its statement, so the data is on file before the mode changes, and setting the mode
// explicitly makes it independent of the umask.
void write_file(const fs::path& p, std::string_view data, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A file that cannot be opened gives an empty string, not an error; the restart test polls for its
// marker that way.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made on 1 and 2 do
  // not inherit that flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // Pointers are taken once envs is complete, because growing the vector could move its strings
  // and leave them dangling.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With an empty standard input a program that prompts gets end of file instead of hanging the
  // test.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  RunResult r;
  // Output is drained before waitpid: a child that fills the pipe would block on its write and
  // never exit if it were waited for first.
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  // posix_spawnp returns the error number itself. With no child holding the write end, the loop
  // above ended at once, and status is still -1.
  if (rc != 0) {
    r.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The map sorts by relative path, since directory iteration has no fixed order and two listings
// must compare equal for equal trees. Modes and times are not part of the listing.
std::string tree_listing(const fs::path& dir) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory() follows them and would report a link to a
    // folder as a folder.
    if (it->is_symlink())
      items[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      items[rel] = "d";
    else
      items[rel] = read_file(it->path());
  }
  std::string out;
  for (const auto& [k, v] : items) out += k + ": " + v + "\n";
  return out;
}

namespace {
// Zero-padded octal in width - 1 digits and a NUL, as ustar writes its numbers.
void octal(char* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  // Digits are filled from the right: 0644 in a field of width 8 becomes "0000644" and the NUL.
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}
}  // namespace

// Appends a header block, the data and its padding. The type is written unchecked, so tests can
// make devices and fifos. Names and link targets are cut at 100 bytes; a longer name needs a pax
// or GNU name entry in front.
void TarWriter::entry(char type, const std::string& name, std::string_view data, const std::string& link) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, type == '5' ? 0755 : 0644);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, data.size());
  octal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined over the header with its own field full of spaces. The six digits and
  // a NUL then overwrite seven of those, leaving the last space.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  out_.append(h, 512);
  out_.append(data);
  // The outer remainder keeps full blocks unpadded: 5 bytes get 507 zeros, 512 bytes and empty
  // data get none.
  out_.append((512 - data.size() % 512) % 512, '\0');
}
// entry() writes a default mode, so this steps back over the data blocks to the header, patches
// the mode and sums again. For 2000 bytes of data that is 4 blocks plus the header, 2560 bytes
// from the end.
void TarWriter::file(const std::string& name, std::string_view data, unsigned mode) {
  entry('0', name, data);
  // mode lives in the header just written
  char* h = out_.data() + out_.size() - 512 * (1 + (data.size() + 511) / 512);
  octal(h + 100, 8, mode);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
}
void TarWriter::dir(const std::string& name) {
  entry('5', name);
}
void TarWriter::symlink(const std::string& name, const std::string& target) {
  entry('2', name, {}, target);
}
void TarWriter::hardlink(const std::string& name, const std::string& target) {
  entry('1', name, {}, target);
}
void TarWriter::pax_path(const std::string& path) {
  // A pax record starts with its own length, digits included. For the path "ab" the rest is 9
  // bytes; the search starts at 10, finds that two digits make 11, and settles on "11 path=ab".
  std::string rec = " path=" + path + "\n";
  std::size_t len = rec.size() + 1;
  while (std::to_string(len).size() + rec.size() != len) ++len;
  entry('x', "PaxHeader", std::to_string(len) + rec);
}
// The closing blocks go on a copy, so entries can still be added afterwards.
std::string TarWriter::tar() const {
  return out_ + std::string(1024, '\0');
}
std::string TarWriter::targz() const {
  return gzip(tar());
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized to the bound for this input, so a single deflate call with Z_FINISH can
  // complete; total_out trims it later.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

SodiumKey sodium_key() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  SodiumKey k;
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  // The key id is a random label with no mathematical tie to the key, so a test can give two keys
  // the same one.
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium gives counts a terminating NUL, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Packs algorithm, key id and public key into 42 bytes, encodes them as the key line of the file,
// then encodes the whole file again as the setting.
std::string pubkey_setting(const SodiumKey& key) {
  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  blob.append(reinterpret_cast<const char*>(key.pk.data()), 32);
  return base64("untrusted comment: minisign public key 0000000000000000\n" + base64(blob) + "\n");
}

// Makes two signatures: one over the data or its 64-byte BLAKE2b digest, and a global one over
// that signature followed by the trusted comment, which binds the comment to it. A given algorithm
// changes just the letters in the blob, not how the data is signed, so a correct signature can
// carry an unsupported label.
std::string sign(const SodiumKey& key, std::string_view data, bool prehashed, const std::string& trusted_comment,
                 const std::string& algorithm) {
  unsigned char sig[64];
  if (prehashed) {
    unsigned char digest[64];
    crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, 64, key.sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.sk.data());
  }
  std::string blob = algorithm.empty() ? (prehashed ? "ED" : "Ed") : algorithm;
  blob.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  blob.append(reinterpret_cast<const char*>(sig), 64);
  std::string global_msg(reinterpret_cast<const char*>(sig), 64);
  global_msg += trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       key.sk.data());
  return "untrusted comment: signature from a test key\n" + base64(blob) + "\ntrusted comment: " + trusted_comment +
         "\n" + base64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
}

namespace {
// Every test program of the plugins runs with a HOME and data folders of its own (minisign,
// GIO and the shell read them), removed when it ends.
class PrivateHome : public ::testing::Environment {
 public:
  // GoogleTest calls this before the first test, which matters because GLib remembers these
  // folders once it has looked them up.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      fs::path p = dir_->path() / var;
      fs::create_directories(p);
      setenv(var, p.c_str(), 1);
    }
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};
// Registration happens during static initialisation, and GoogleTest takes ownership of the object.
[[maybe_unused]] auto* const private_home = ::testing::AddGlobalTestEnvironment(new PrivateHome);
}  // namespace

ReplyText call_plugin(const PluginSpec& spec, Host& host, const std::string& command, Json args) {
  // The callback shares ownership of the promise, so a reply that arrives after the timeout still
  // has somewhere to go.
  auto promise = std::make_shared<std::promise<ReplyText>>();
  auto future = promise->get_future();
  spec.handler(host, CommandCall{command, std::move(args), "main"},
               Reply([promise](ReplyText t) { promise->set_value(std::move(t)); }));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected(std::string("no reply within 60 s"));
  return future.get();
}

}  // namespace corvel::shell::testing
