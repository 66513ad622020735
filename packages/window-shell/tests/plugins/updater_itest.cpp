// The updater against a real HTTPS server on 127.0.0.1 with throwaway certificate
// authorities: archives signed by Debian's minisign install and restart; tampered signatures
// (made with libsodium), unsafe archives and untrusted addresses change nothing.
#include <corvel/shell/minisign.hpp>
#include <corvel/shell/process_plugin.hpp>
#include <corvel/shell/update_install.hpp>
#include <corvel/shell/updater.hpp>

#include "support/https_server.hpp"
#include "support/plugin_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace corvel::shell::testing {
namespace {

using update::Updater;
using update::UpdaterConfig;

constexpr const char* kExe = "corvel-standalone";

// Polls up to 1000 times with 20 ms between, so about 20 s before giving up, and returns as soon
// as the condition holds.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The certificates and the minisign key pair take several child processes to make, so the tests
// share one set. The updater is given the trusted authority as an extra CA; the stranger's is
// never passed to it, so a server using it must be rejected.
struct Suite {
  TempDir dir;
  TestAuthority trusted, stranger;
  fs::path minisign_pub, minisign_key;
  Suite() {
    trusted = TestAuthority::make(dir.path() / "ca", "trusted");
    stranger = TestAuthority::make(dir.path() / "ca", "stranger");
    minisign_pub = dir.path() / "minisign.pub";
    minisign_key = dir.path() / "minisign.key";
    // -W makes a key without a password. Signing would otherwise prompt, and run() gives its
    // programs an empty standard input.
    auto r = run({"minisign", "-G", "-W", "-p", minisign_pub.string(), "-s", minisign_key.string()});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.output);
  }
};
// Filled by SetUpTestSuite before the first fixture is built, because the fixture's server_
// initialiser already dereferences it.
Suite* suite = nullptr;

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite = new Suite(); }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  // An owned prefix: the program, what the installation put beside it and its list, and
  // what the user added in and beside it.
  void SetUp() override {
    write_file(install() / kExe, "#!/bin/sh\nexit 0\n", 0755);
    // The release changes notes.txt and no longer has dropped.txt, so one update shows both a
    // replacement and a removal.
    write_file(prefix() / "share/notes.txt", "old version");
    write_file(prefix() / "share/dropped.txt", "only in the old version");
    // The list decides what an update may replace or remove. The files written after it are left
    // out on purpose: they stand for the user's own and have to survive.
    write_file(prefix() / ".osmira-install", std::string(update::kInstallManifestHeader) +
                                                 "\nbin/\nbin/corvel-standalone\nshare/\nshare/notes.txt\n"
                                                 "share/dropped.txt\n");
    write_file(install() / "my-tool", "#!/bin/sh\necho mine\n", 0755);
    write_file(prefix() / "share/my-notes.txt", "the user's");
    write_file(prefix() / "plugins/mine/conf", "kept");
    fs::create_symlink("my-tool", install() / "my-link");
    write_file(prefix().parent_path() / "beside.txt", "beside");
    // The snapshot comes last, so it covers everything set up above.
    before_ = tree_listing(home_.path());
  }

  fs::path prefix() const { return home_.path() / "opt" / "osmira"; }
  fs::path install() const { return prefix() / "bin"; }
  // The install folder and everything beside it are as they were.
  void expect_unchanged() const { EXPECT_EQ(tree_listing(home_.path()), before_); }

  // Settings that let an update succeed, given a matching key and a published release. Tests
  // change single fields of the returned copy to provoke one refusal at a time.
  UpdaterConfig config(std::string pubkey) const {
    UpdaterConfig c;
    c.endpoint = server_.url("/osmira/latest.json");
    c.pubkey = std::move(pubkey);
    c.current_version = "2.0.1";
    c.executable = install() / kExe;
    c.extra_ca_file = suite->trusted.ca_pem.string();
    c.manifest_timeout = c.archive_timeout = std::chrono::seconds(30);
    return c;
  }
  // The setting holds the whole public-key file in base64, not just its key line.
  std::string minisign_pubkey() const { return base64(read_file(suite->minisign_pub)); }

  // Serves the archive and a manifest that points to it. The manifest carries the signature file
  // as base64 of its full text. Tests call this again to put another archive or signature in place
  // for the next case.
  void publish(const std::string& version, const std::string& archive, const std::string& signature) {
    server_.route("/osmira/corvel.tar.gz", {200, archive, ""});
    Json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.url("/osmira/corvel.tar.gz")}, {"signature", base64(signature)}}}}}};
    server_.route("/osmira/latest.json", {200, manifest.dump(), ""});
  }

  // A new release tree whose program leaves a marker naming how it was started.
  std::string release_archive() {
    fs::path tree = home_.path() / "release";
    // The script writes its own path and then its arguments to the marker file, one per line,
    // which shows both which program was started and how.
    write_file(tree / "bin" / kExe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$CORVEL_TEST_MARKER\"\n", 0755);
    write_file(tree / "share/notes.txt", "new version");
    write_file(tree / "lib/osmira/data.bin", "new library");
    fs::path out = build_.path() / "release.tar.gz";
    // Folders as tar lists them from a private umask; the archive's own folder modes are not
    // what is checked below.
    auto r = run({"tar", "--no-recursion", "-czf", out.string(), "-C", tree.string(), "bin/" + std::string(kExe),
                  "share/notes.txt", "lib/osmira/data.bin"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The tree was built under home_, which expect_unchanged() compares as a whole, so it has to
    // be gone before the next comparison.
    fs::remove_all(tree);
    return read_file(out);
  }

  // Signs with the real minisign, which writes the signature beside the file as .minisig. The
  // trusted comment names 2.0.2 because the updater compares the version there with the one
  // offered; -l selects the older format that signs the data directly.
  std::string minisign_sign(const std::string& archive, bool legacy) {
    fs::path file = build_.path() / "signed.tar.gz";
    write_file(file, archive);
    std::vector<std::string> argv{"minisign", "-S",          "-s", suite->minisign_key.string(),
                                  "-m",       file.string(), "-t", "osmira 2.0.2 linux-x86_64"};
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(file.string() + ".minisig");
  }

  // Work files go to build_, outside home_, so they never show up in the snapshot of the install
  // folder's surroundings.
  TempDir home_, build_;
  TestServer server_{&suite->trusted};
  std::string before_;
};

TEST_F(UpdaterTest, MinisignSignedReleaseInstallsAndTheRestartStartsTheNewProgram) {
  for (bool legacy : {false, true}) {  // "ED" (prehashed, minisign's default) and "Ed" (-l)
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    // The second pass needs the old version back. The folder must go first, because SetUp()
    // creates my-link again and creating a link fails where one exists.
    fs::remove_all(home_.path() / "opt");
    SetUp();
    std::string archive = release_archive();
    std::string signature = minisign_sign(archive, legacy);
    // Checks the premise of the pass: that minisign really produced the format this round is meant
    // to cover.
    auto parsed = minisign::parse_signature(signature);
    ASSERT_TRUE(parsed) << signature;
    EXPECT_EQ(parsed->prehashed, !legacy);
    publish("2.0.2", archive, signature);

    FakeHost host;
    // The running version is not set here; it is FakeHost's default 2.0.1, which the offer reports
    // back as currentVersion.
    host.settings = {
        {"updater",
         {{"active", true}, {"endpoints", {server_.url("/osmira/latest.json")}}, {"pubkey", minisign_pubkey()}}}};
    auto spec = update::updater_plugin_spec(install() / kExe, {{"extra_ca_file", suite->trusted.ca_pem.string()}});
    ASSERT_TRUE(spec.setup(host));
    auto offer = call_plugin(spec, host, "check");
    ASSERT_TRUE(offer) << offer.error();
    Json o = Json::parse(*offer);
    EXPECT_EQ(o["version"], "2.0.2");
    EXPECT_EQ(o["currentVersion"], "2.0.1");
    EXPECT_EQ(o["body"], "fixes");
    // The mask is process-wide and inherited from whoever runs the tests. Fixing it makes the 0755
    // expected of new folders below predictable.
    umask(022);
    // The rid from the check names the offer that is to be installed.
    auto installed = call_plugin(spec, host, "download_and_install", {{"rid", o["rid"]}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(prefix() / "share/notes.txt"), "new version");
    // What the old version installed and the new one does not is gone; what the user put in
    // and beside the prefix is as it was.
    EXPECT_FALSE(fs::exists(prefix() / "share/dropped.txt"));
    EXPECT_EQ(read_file(install() / "my-tool"), "#!/bin/sh\necho mine\n");
    EXPECT_EQ(fs::status(install() / "my-tool").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::read_symlink(install() / "my-link"), "my-tool");
    EXPECT_EQ(read_file(prefix() / "share/my-notes.txt"), "the user's");
    EXPECT_EQ(read_file(prefix() / "plugins/mine/conf"), "kept");
    EXPECT_EQ(read_file(prefix().parent_path() / "beside.txt"), "beside");
    // Folders the archive makes get ordinary modes.
    for (const char* dir : {"lib", "lib/osmira"})
      EXPECT_EQ(fs::status(prefix() / dir).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << dir;
    // The list names what this version installed, so the next update replaces just that.
    EXPECT_EQ(read_file(prefix() / ".osmira-install"),
              std::string(update::kInstallManifestHeader) +
                  "\nbin/\nbin/corvel-standalone\nlib/\nlib/osmira/\nlib/osmira/data.bin\nshare/\nshare/notes.txt\n");
    // Nothing but the prefix and the user's file may remain here, so a staging or backup folder
    // that outlived the install would fail the test.
    for (const auto& e : fs::directory_iterator(prefix().parent_path()))
      EXPECT_TRUE(e.path().filename() == "osmira" || e.path().filename() == "beside.txt")
          << "left behind: " << e.path();

    // The restart starts the installed path, which now holds the new program.
    fs::path marker = build_.path() / (legacy ? "restarted-Ed" : "restarted-ED");
    // The restarted program inherits the environment, so the variable must be set before the
    // restart.
    setenv("CORVEL_TEST_MARKER", marker.c_str(), 1);
    // The plugin gets a callback in place of a real exit, so the test process lives on. Starting
    // from -1 tells "never called" apart from exit status 0.
    int exited = -1;
    auto process =
        process_plugin_spec(InstalledProgram{install() / kExe, {"--automation"}}, [&](int s) { exited = s; });
    ASSERT_TRUE(call_plugin(process, host, "restart"));
    EXPECT_EQ(exited, 0);
    // The new program runs on its own, so its marker is polled for up to 30 s; until the file
    // exists, read_file() returns an empty string.
    for (int i = 0; i < 600 && read_file(marker).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(marker), (install() / kExe).string() + "\n--automation\n");
    EXPECT_FALSE(call_plugin(process, host, "exit"));
  }
}

// Lines count from zero: 0 is the untrusted comment, 1 the signature, 2 the trusted comment, 3 the
// global signature. The line must exist: past the last newline find() returns npos, and adding 1
// wraps the search back to the start.
std::string line_of(const std::string& sig, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(start, sig.find('\n', start) - start);
}
// Swaps the text of one line and keeps its newline, so the number of lines stays the same.
std::string replace_line(const std::string& sig, int n, const std::string& with) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(0, start) + with + sig.substr(sig.find('\n', start));
}
// Keeps the first n lines with their newlines, to cut a signature file short.
std::string first_lines(const std::string& sig, int n) {
  std::size_t end = 0;
  for (int i = 0; i < n; ++i) end = sig.find('\n', end) + 1;
  return sig.substr(0, end);
}

TEST_F(UpdaterTest, TamperedOrMalformedSignaturesAreRefusedWithTheFolderUnchanged) {
  SodiumKey key = sodium_key();
  SodiumKey impostor = sodium_key();
  impostor.key_id = key.key_id;  // same key id, another key
  std::string archive = release_archive();
  // The intact signature most cases derive from. It matches key, archive and version, so a derived
  // case differs from it in the one thing under test.
  std::string good = sign(key, archive, true, "osmira 2.0.2");

  struct Case {
    const char* what;
    std::string archive, signature;
    const char* error;
  };
  std::string flipped_archive = archive;
  flipped_archive[flipped_archive.size() / 2] ^= 0x01;
  // The decoded blob is 2 bytes of algorithm, 8 of key id and 64 of signature. Byte 40 falls in
  // the signature, so algorithm and key id still match and the refusal has to come from the
  // verification itself.
  auto sig_blob = *minisign::base64_decode(line_of(good, 1));
  sig_blob[40] ^= 0x01;
  // Each row expects its own reason. Altering the trusted comment leaves the archive's signature
  // valid, so just the global one can catch it. The row without an untrusted comment gets an
  // "extra" line to keep four lines, or it would count as truncated. The short signature has 60 of
  // its 74 bytes and is still valid base64. In the last row 2.0.2 appears inside a file name,
  // which does not count as stating the version.
  const Case cases[] = {
      {"flipped archive byte", flipped_archive, good, "does not match the archive"},
      {"flipped signature byte", archive, replace_line(good, 1, base64(sig_blob)), "does not match the archive"},
      {"raw-mode signature flipped", flipped_archive, sign(key, archive, false, "osmira 2.0.2"),
       "does not match the archive"},
      {"another key, same key id", archive, sign(impostor, archive, true, "osmira 2.0.2"),
       "does not match the archive"},
      {"altered trusted comment", archive, replace_line(good, 2, "trusted comment: osmira release 2"),
       "trusted comment's signature"},
      {"wrong algorithm", archive, sign(key, archive, true, "c", "EX"), "unsupported signature algorithm"},
      {"lower-case algorithm", archive, sign(key, archive, false, "c", "ed"), "unsupported signature algorithm"},
      {"three lines", archive, first_lines(good, 3), "truncated"},
      {"two lines", archive, first_lines(good, 2), "truncated"},
      {"no untrusted comment", archive, good.substr(good.find('\n') + 1) + "extra\n", "untrusted comment"},
      {"no trusted comment", archive, replace_line(good, 2, "comment: osmira release"), "trusted comment"},
      {"bad base64 signature", archive, replace_line(good, 1, std::string(100, '*')), "invalid base64"},
      {"bad base64 global signature", archive, replace_line(good, 3, "l0QX" + std::string(84, '-')), "invalid base64"},
      {"short signature", archive, replace_line(good, 1, base64(std::string(sig_blob.substr(0, 60)))), "wrong length"},
      // Signed by the right key, but for another version: an old release served as a new one.
      {"older release offered as newer", archive, sign(key, archive, true, "osmira 2.0.1 linux-x86_64"),
       "is not version 2.0.2"},
      {"version only inside a file name", archive,
       sign(key, archive, true, "timestamp:1765000000\tfile:osmira-2.0.2-linux-x86_64.tar.gz"), "is not version 2.0.2"},
  };
  // One updater serves all the cases, so a refused download must also leave it able to check and
  // download again.
  Updater updater(config(pubkey_setting(key)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("2.0.2", c.archive, c.signature);
    auto offer = updater.check();
    // The check still makes an offer for a bad signature; the signature is judged in download(),
    // once the archive is there.
    ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
    auto got = updater.download(**offer);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    expect_unchanged();
  }

  // Through the plugin, the page sees the failure with its prefix.
  publish("2.0.2", flipped_archive, good);
  FakeHost host;
  host.settings = {{"updater", {{"endpoints", {server_.url("/osmira/latest.json")}}, {"pubkey", pubkey_setting(key)}}}};
  auto spec = update::updater_plugin_spec(install() / kExe, {{"extra_ca_file", suite->trusted.ca_pem.string()}});
  ASSERT_TRUE(spec.setup(host));
  ASSERT_TRUE(call_plugin(spec, host, "check"));
  // No rid is passed here, and the reply is still about the signature, so the offer from the
  // preceding check is the one used.
  auto refused = call_plugin(spec, host, "download_and_install");
  ASSERT_FALSE(refused);
  // Compared in full, because this is the text the page receives.
  EXPECT_EQ(refused.error(), "Update failed: the signature does not match the archive");
  expect_unchanged();
}

TEST_F(UpdaterTest, NoOfferWithoutANewerVersionOverTrustedHttps) {
  SodiumKey key = sodium_key();
  std::string archive = release_archive();
  publish("2.0.2", archive, sign(key, archive, true, "osmira 2.0.2"));
  // The url and signature are dummies. The servers that use this manifest are to be refused for
  // their transport, before either would matter.
  std::string manifest =
      Json::parse(R"({"version":"2.0.2","platforms":{"linux-x86_64":{"url":"x","signature":"y"}}})").dump();

  // Without an authority the server speaks plain HTTP; the other speaks HTTPS with a certificate
  // from an authority the updater was not given.
  TestServer plain(nullptr), stranger(&suite->stranger);
  plain.route("/osmira/latest.json", {200, manifest, ""});
  stranger.route("/osmira/latest.json", {200, manifest, ""});
  // The first redirect names a full http address. The second is a bare path, so a relative
  // Location has to be resolved against the HTTPS server.
  server_.route("/to-http", {302, "", plain.url("/osmira/latest.json")});
  server_.route("/to-https", {301, "", "/osmira/latest.json"});

  // The error column has three meanings: nullptr expects a successful check without an offer,
  // "offer" expects version 2.0.2 to be offered, and other text must occur in the error.
  struct Case {
    const char* what;
    std::string endpoint, version;
    const char* error;  // nullptr: no offer and no error
  };
  // A pre-release sorts before its release, so 2.0.2 is newer than 2.0.2-beta.1. The localhost row
  // reaches the same trusted server under another name: server_.url("") ends in the port, and what
  // follows its last colon is put behind "localhost:".
  const Case cases[] = {
      {"same version", server_.url("/osmira/latest.json"), "2.0.2", nullptr},
      {"newer running version", server_.url("/osmira/latest.json"), "2.1.0", nullptr},
      {"release of a pre-release", server_.url("/osmira/latest.json"), "2.0.2-beta.1", "offer"},
      {"plain http", plain.url("/osmira/latest.json"), "2.0.1", "non-HTTPS"},
      {"unknown authority", stranger.url("/osmira/latest.json"), "2.0.1", "Unacceptable TLS certificate"},
      // A trusted authority's certificate for 127.0.0.1 does not vouch for another name.
      {"host name not in the certificate",
       "https://localhost:" + server_.url("").substr(server_.url("").rfind(':') + 1) + "/osmira/latest.json", "2.0.1",
       "Unacceptable TLS certificate"},
      {"redirect to http", server_.url("/to-http"), "2.0.1", "redirect to a non-HTTPS"},
      {"redirect to https", server_.url("/to-https"), "2.0.1", "offer"},
      {"missing manifest", server_.url("/nothing.json"), "2.0.1", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterConfig cfg = config(pubkey_setting(key));
    cfg.endpoint = c.endpoint;
    cfg.current_version = c.version;
    auto offer = Updater(cfg).check();
    if (!c.error) {
      ASSERT_TRUE(offer) << offer.error();
      // The outer value says the check succeeded, the inner one that there is nothing to install.
      EXPECT_FALSE(*offer);
    } else if (std::string(c.error) == "offer") {
      ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
      EXPECT_EQ((*offer)->version.text, "2.0.2");
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(c.error), std::string::npos) << offer.error();
    }
  }

  // An archive address that is not HTTPS is refused before anything is fetched.
  std::string sig = sign(key, archive, true, "osmira 2.0.2");
  // The archive really is served at this address, so the refusal cannot be put down to a failed
  // fetch.
  plain.route("/a.tar.gz", {200, archive, ""});
  Json m = {{"version", "2.0.2"},
            {"platforms", {{"linux-x86_64", {{"url", plain.url("/a.tar.gz")}, {"signature", base64(sig)}}}}}};
  // The manifest itself still comes over trusted HTTPS and the check succeeds; just the archive's
  // address in it is plain HTTP.
  server_.route("/osmira/latest.json", {200, m.dump(), ""});
  Updater updater(config(pubkey_setting(key)));
  auto offer = updater.check();
  ASSERT_TRUE(offer && *offer);
  auto got = updater.download(**offer);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("non-HTTPS"), std::string::npos) << got.error();
}

// These archives carry valid signatures, so download() accepts them and the refusal has to come
// from install(). A correct signature does not exempt an archive from the path rules.
TEST_F(UpdaterTest, SignedArchivesThatReachOutsideAreRefusedWithTheFolderUnchanged) {
  SodiumKey key = sodium_key();
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> add;
    const char* error;
  };
  // Besides paths that climb out, two rows stay inside the prefix: an archive without the program,
  // and one that would overwrite share/my-notes.txt, which exists on disk but is not in the
  // installation's list.
  const Case cases[] = {
      {"dot-dot", [](TarWriter& t) { t.file("../x", "evil"); }, "\"..\""},
      {"absolute path", [](TarWriter& t) { t.file("/tmp/corvel-evil", "evil"); }, "absolute path"},
      {"escaping link", [](TarWriter& t) { t.symlink("share/out", "../../.."); }, "leads outside"},
      {"no program", [](TarWriter& t) { t.file("other", "x"); }, "holds no executable bin/corvel-standalone"},
      {"link chain",
       [](TarWriter& t) {
         t.symlink("a", ".");
         t.symlink("b", "a/..");
       },
       "through another link"},
      {"replaces the user's file", [](TarWriter& t) { t.file("share/my-notes.txt", "mine now"); },
       "which the installation did not put there"},
  };
  Updater updater(config(pubkey_setting(key)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarWriter t;
    // The program is included in the other cases, or its absence could be reported in place of the
    // fault under test.
    if (std::string(c.what) != "no program") t.file("bin/" + std::string(kExe), "#!/bin/sh\n", 0755);
    c.add(t);
    std::string archive = t.targz();
    publish("2.0.2", archive, sign(key, archive, false, "osmira 2.0.2"));
    auto offer = updater.check();
    ASSERT_TRUE(offer && *offer);
    auto got = updater.download(**offer);
    ASSERT_TRUE(got) << got.error();
    auto installed = updater.install(*got);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    expect_unchanged();
  }
  // The absolute path lies outside home_, where expect_unchanged() would not notice it.
  EXPECT_FALSE(fs::exists("/tmp/corvel-evil"));
}

TEST_F(UpdaterTest, AnInstallFolderTheUserCannotWriteIsAClearErrorAndChangesNothing) {
  SodiumKey key = sodium_key();
  std::string archive = release_archive();
  Updater updater(config(pubkey_setting(key)));
  // Tests run as root in CI, where every folder is writable: the install runs in a child
  // that has given up root, against folders it does not own.
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // The user's group gets no access and others may read and enter but not write, which is what the
  // child meets after giving up root.
  for (const fs::path& p : {home_.path() / "opt", prefix(), install()})
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Without root there is no other user to switch to, so the owner's own write permission on the
  // prefix is taken away instead.
  if (geteuid() != 0) fs::permissions(prefix(), fs::perms::owner_read | fs::perms::owner_exec);
  before_ = tree_listing(home_.path());
  // The child has its own copy of the memory, so the install's result comes back as text through
  // this pipe.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // The group goes first: after setuid the process would no longer be allowed to change it.
    // Status 2 makes the parent's check of the exit status fail if root could not be given up.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto r = updater.install(archive);
    std::string text = r ? "installed" : r.error();
    (void)!write(pipefd[1], text.data(), text.size());
    // _exit skips destructors and exit handlers, which in the child would remove the temporary
    // folders the parent still uses.
    _exit(0);
  }
  // The parent's write end has to be closed, or the loop below would wait forever for end of file.
  close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The text after the colon is left open, since the underlying reason may be worded differently
  // between the two ways of running.
  EXPECT_NE(text.find("the install folder " + prefix().string() + " cannot be written: "), std::string::npos) << text;
  // Write permission is restored so the temporary folder can be removed when the fixture ends.
  fs::permissions(prefix(), fs::perms::owner_all);
  expect_unchanged();
}

// Where the program lives decides whether the updater may replace it: a package manager's
// folder is the package manager's; a build tree or a folder of programs (~/.local/bin) is
// not an installation of its own, and an update there would have taken every file beside it.
TEST_F(UpdaterTest, OnlyAPrefixItOwnsIsReplacedAndTheRefusalSaysWhy) {
  SodiumKey key = sodium_key();
  std::string archive = release_archive();
  publish("2.0.2", archive, sign(key, archive, true, "osmira 2.0.2"));
  // Three folders hold the right program without being an installation: a build output, a personal
  // bin folder and a prefix with a foreign list. The extra files in them stand for what a wrongly
  // accepted update could take away.
  fs::path build_tree = home_.path() / "src/build/bin";
  write_file(build_tree / kExe, "#!/bin/sh\n", 0755);
  write_file(build_tree / "corveld", "daemon");
  write_file(build_tree / "unrelated-tool", "tool");
  fs::path local_bin = home_.path() / ".local/bin";
  write_file(local_bin / kExe, "#!/bin/sh\n", 0755);
  write_file(local_bin / "notes", "mine");
  // A list that is not the installation's own does not make a prefix owned.
  fs::path foreign = home_.path() / "foreign";
  write_file(foreign / "bin" / kExe, "#!/bin/sh\n", 0755);
  // The list names the program but lacks the header line that SetUp() writes at the top of a real
  // one.
  write_file(foreign / ".osmira-install", "bin/corvel-standalone\n");
  before_ = tree_listing(home_.path());
  struct Case {
    fs::path exe;
    std::string error;
  };
  // The third path reaches /usr by way of "..", so a comparison with the start of the raw text
  // would miss it. The build-tree row expects the message to name the very list file that was
  // looked for, one level above bin.
  const Case cases[] = {
      {"/usr/bin/corvel-standalone",
       "Osmira was installed by the system's package manager (/usr/bin/corvel-standalone); update it with the "
       "package manager"},
      {"/usr/local/bin/corvel-standalone", "installed by the system's package manager"},
      {"/opt/../usr/lib/osmira/bin/corvel-standalone", "installed by the system's package manager"},
      {build_tree / kExe, "the program at " + (build_tree / kExe).string() +
                              " is not in an installation the updater owns (" +
                              (build_tree.parent_path() / ".osmira-install").string() + " is missing)"},
      {local_bin / kExe, "is not in an installation the updater owns"},
      {foreign / "bin" / kExe, "is not in an installation the updater owns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    UpdaterConfig cfg = config(pubkey_setting(key));
    cfg.executable = c.exe;
    Updater updater(cfg);
    // install() is called directly first, so the refusal is shown to come from there as well and
    // not just from the plugin's command.
    auto installed = updater.install(archive);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    // Through the plugin, as the update toast shows it, before anything is downloaded.
    FakeHost host;
    host.settings = {
        {"updater", {{"endpoints", {server_.url("/osmira/latest.json")}}, {"pubkey", pubkey_setting(key)}}}};
    auto spec = update::updater_plugin_spec(c.exe, {{"extra_ca_file", suite->trusted.ca_pem.string()}});
    ASSERT_TRUE(spec.setup(host));
    // The check still succeeds for such a folder; the refusal comes when the user asks for the
    // install.
    ASSERT_TRUE(call_plugin(spec, host, "check"));
    auto refused = call_plugin(spec, host, "download_and_install");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Update failed: ")) << refused.error();
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    expect_unchanged();
  }
}

// A TCP listener that takes connections and never answers: a check or download against it
// stays in flight until the test lets go.
class SilentListener {
 public:
  // Binds to port 0, so the system picks a free port, and reads it back for url(). The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // stop() shuts the listening socket down, which makes accept4 fail; that is how this
        // thread ends.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        // A connection can be accepted while stop() is already closing the held ones. It is closed
        // here, because adding it to the list then would leave it open.
        if (stopped_) {
          close(c);
          return;
        }
        held_.push_back(c);
      }
    });
  }
  ~SilentListener() { stop(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts connections accepted so far, including those stop() has closed since. A connection
  // counts before any TLS handshake, which never happens here.
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Closing the held connections makes the waiting clients fail. The lock is released before the
  // join, since the thread may need it to finish. The listening socket is closed after the join,
  // so its number cannot be reused while the thread still accepts on it. A second call, as from
  // the destructor, returns early.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int c : held_) close(c);
    }
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> held_;
  std::thread thread_;
};

// Checks that overlap share one request; a second download while one runs is refused, so
// neither offers nor archives pile up.
TEST_F(UpdaterTest, OneCheckAndOneDownloadAtATime) {
  SodiumKey key = sodium_key();
  // Like call_plugin() but without waiting, so several commands can be in flight. The future is
  // shared because the replies are read more than once below.
  auto start = [](const PluginSpec& spec, Host& host, const std::string& cmd, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<ReplyText>>();
    auto future = promise->get_future().share();
    spec.handler(host, CommandCall{cmd, std::move(args), "main"},
                 Reply([promise](ReplyText t) { promise->set_value(std::move(t)); }));
    return future;
  };
  {
    SilentListener silent;
    FakeHost host;
    host.settings = {
        {"updater", {{"endpoints", {silent.url("/osmira/latest.json")}}, {"pubkey", pubkey_setting(key)}}}};
    auto spec = update::updater_plugin_spec(install() / kExe, {{"extra_ca_file", suite->trusted.ca_pem.string()}});
    ASSERT_TRUE(spec.setup(host));
    std::vector<std::shared_future<ReplyText>> checks;
    // The server does not answer, so the first check is still running when the other two arrive.
    for (int i = 0; i < 3; ++i) checks.push_back(start(spec, host, "check"));
    ASSERT_TRUE(wait_until([&] { return silent.connections() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second request, were there one
    EXPECT_EQ(silent.connections(), 1u);
    // Dropping the connection ends the one request, and the three checks must then all be answered
    // with its error.
    silent.stop();
    for (auto& c : checks) {
      ASSERT_EQ(c.wait_for(std::chrono::seconds(40)), std::future_status::ready);
      ASSERT_FALSE(c.get());
      EXPECT_EQ(c.get().error(), checks[0].get().error());
    }
  }
  // For the second half the manifest comes from the working server and just the archive's address
  // is silent, so the check completes and the download hangs.
  SilentListener silent;
  std::string archive = release_archive();
  Json manifest = {{"version", "2.0.2"},
                   {"platforms",
                    {{"linux-x86_64",
                      {{"url", silent.url("/osmira/corvel.tar.gz")},
                       {"signature", base64(sign(key, archive, true, "osmira 2.0.2"))}}}}}};
  server_.route("/osmira/latest.json", {200, manifest.dump(), ""});
  FakeHost host;
  host.settings = {{"updater", {{"endpoints", {server_.url("/osmira/latest.json")}}, {"pubkey", pubkey_setting(key)}}}};
  auto spec = update::updater_plugin_spec(install() / kExe, {{"extra_ca_file", suite->trusted.ca_pem.string()}});
  ASSERT_TRUE(spec.setup(host));
  auto offer = call_plugin(spec, host, "check");
  ASSERT_TRUE(offer) << offer.error();
  Json rid = Json::parse(*offer)["rid"];
  auto first = start(spec, host, "download_and_install", {{"rid", rid}});
  // The first download must have reached the server before the second is asked for; otherwise the
  // two might not overlap.
  ASSERT_TRUE(wait_until([&] { return silent.connections() >= 1; }));
  auto second = call_plugin(spec, host, "download_and_install", {{"rid", rid}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Update failed: an update is already being downloaded or installed");
  // Still one connection, so the second download was refused before it contacted the server.
  EXPECT_EQ(silent.connections(), 1u);
  silent.stop();
  // The first command holds references to host and spec's handler, so it has to finish before they
  // go out of scope.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  expect_unchanged();
}

}  // namespace
}  // namespace corvel::shell::testing
