// The updater against a real HTTPS server on 127.0.0.1 with throwaway certificate
// authorities: archives signed by Debian's minisign install and restart; tampered signatures
// (made with libsodium), unsafe archives and untrusted addresses change nothing.
#include <corvel/shell/minisign.hpp>
#include <corvel/shell/process_plugin.hpp>
#include <corvel/shell/updater.hpp>

#include "support/https_server.hpp"
#include "support/plugin_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace corvel::shell::testing {
namespace {

using update::Updater;
using update::UpdaterConfig;

constexpr const char* kExe = "corvel-standalone";

struct Suite {
  TempDir dir;
  TestAuthority trusted, stranger;
  fs::path minisign_pub, minisign_key;
  Suite() {
    trusted = TestAuthority::make(dir.path() / "ca", "trusted");
    stranger = TestAuthority::make(dir.path() / "ca", "stranger");
    minisign_pub = dir.path() / "minisign.pub";
    minisign_key = dir.path() / "minisign.key";
    auto r = run({"minisign", "-G", "-W", "-p", minisign_pub.string(), "-s", minisign_key.string()});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.output);
  }
};
Suite* suite = nullptr;

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite = new Suite(); }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    write_file(install() / kExe, "#!/bin/sh\nexit 0\n", 0755);
    write_file(install() / "share/notes.txt", "old version");
    before_ = tree_listing(home_.path());
  }

  fs::path install() const { return home_.path() / "app" / "bin"; }
  // The install folder and everything beside it are as they were.
  void expect_unchanged() const { EXPECT_EQ(tree_listing(home_.path()), before_); }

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
  std::string minisign_pubkey() const { return base64(read_file(suite->minisign_pub)); }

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
    write_file(tree / kExe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$CORVEL_TEST_MARKER\"\n", 0755);
    write_file(tree / "share/notes.txt", "new version");
    fs::path out = build_.path() / "release.tar.gz";
    auto r = run({"tar", "-czf", out.string(), "-C", tree.string(), "."});
    EXPECT_EQ(r.status, 0) << r.output;
    fs::remove_all(tree);
    return read_file(out);
  }

  std::string minisign_sign(const std::string& archive, bool legacy) {
    fs::path file = build_.path() / "signed.tar.gz";
    write_file(file, archive);
    std::vector<std::string> argv{"minisign", "-S",          "-s", suite->minisign_key.string(),
                                  "-m",       file.string(), "-t", "osmira release"};
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(file.string() + ".minisig");
  }

  TempDir home_, build_;
  TestServer server_{&suite->trusted};
  std::string before_;
};

TEST_F(UpdaterTest, MinisignSignedReleaseInstallsAndTheRestartStartsTheNewProgram) {
  for (bool legacy : {false, true}) {  // "ED" (prehashed, minisign's default) and "Ed" (-l)
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    SetUp();
    std::string archive = release_archive();
    std::string signature = minisign_sign(archive, legacy);
    auto parsed = minisign::parse_signature(signature);
    ASSERT_TRUE(parsed) << signature;
    EXPECT_EQ(parsed->prehashed, !legacy);
    publish("2.0.2", archive, signature);

    FakeHost host;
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
    auto installed = call_plugin(spec, host, "download_and_install", {{"rid", o["rid"]}});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(install() / "share/notes.txt"), "new version");
    for (const auto& e : fs::directory_iterator(install().parent_path()))
      EXPECT_EQ(e.path().filename(), "bin") << "left behind: " << e.path();

    // The restart starts the installed path, which now holds the new program.
    fs::path marker = build_.path() / (legacy ? "restarted-Ed" : "restarted-ED");
    setenv("CORVEL_TEST_MARKER", marker.c_str(), 1);
    int exited = -1;
    auto process =
        process_plugin_spec(InstalledProgram{install() / kExe, {"--automation"}}, [&](int s) { exited = s; });
    ASSERT_TRUE(call_plugin(process, host, "restart"));
    EXPECT_EQ(exited, 0);
    for (int i = 0; i < 600 && read_file(marker).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(marker), (install() / kExe).string() + "\n--automation\n");
    EXPECT_FALSE(call_plugin(process, host, "exit"));
  }
}

std::string line_of(const std::string& sig, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(start, sig.find('\n', start) - start);
}
std::string replace_line(const std::string& sig, int n, const std::string& with) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = sig.find('\n', start) + 1;
  return sig.substr(0, start) + with + sig.substr(sig.find('\n', start));
}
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
  std::string good = sign(key, archive, true, "osmira release");

  struct Case {
    const char* what;
    std::string archive, signature;
    const char* error;
  };
  std::string flipped_archive = archive;
  flipped_archive[flipped_archive.size() / 2] ^= 0x01;
  auto sig_blob = *minisign::base64_decode(line_of(good, 1));
  sig_blob[40] ^= 0x01;
  const Case cases[] = {
      {"flipped archive byte", flipped_archive, good, "does not match the archive"},
      {"flipped signature byte", archive, replace_line(good, 1, base64(sig_blob)), "does not match the archive"},
      {"raw-mode signature flipped", flipped_archive, sign(key, archive, false, "c"), "does not match the archive"},
      {"another key, same key id", archive, sign(impostor, archive, true, "osmira release"),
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
  };
  Updater updater(config(pubkey_setting(key)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("2.0.2", c.archive, c.signature);
    auto offer = updater.check();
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
  auto refused = call_plugin(spec, host, "download_and_install");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Update failed: the signature does not match the archive");
  expect_unchanged();
}

TEST_F(UpdaterTest, NoOfferWithoutANewerVersionOverTrustedHttps) {
  SodiumKey key = sodium_key();
  std::string archive = release_archive();
  publish("2.0.2", archive, sign(key, archive, true, "c"));
  std::string manifest =
      Json::parse(R"({"version":"2.0.2","platforms":{"linux-x86_64":{"url":"x","signature":"y"}}})").dump();

  TestServer plain(nullptr), stranger(&suite->stranger);
  plain.route("/osmira/latest.json", {200, manifest, ""});
  stranger.route("/osmira/latest.json", {200, manifest, ""});
  server_.route("/to-http", {302, "", plain.url("/osmira/latest.json")});
  server_.route("/to-https", {301, "", "/osmira/latest.json"});

  struct Case {
    const char* what;
    std::string endpoint, version;
    const char* error;  // nullptr: no offer and no error
  };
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
  std::string sig = sign(key, archive, true, "c");
  plain.route("/a.tar.gz", {200, archive, ""});
  Json m = {{"version", "2.0.2"},
            {"platforms", {{"linux-x86_64", {{"url", plain.url("/a.tar.gz")}, {"signature", base64(sig)}}}}}};
  server_.route("/osmira/latest.json", {200, m.dump(), ""});
  Updater updater(config(pubkey_setting(key)));
  auto offer = updater.check();
  ASSERT_TRUE(offer && *offer);
  auto got = updater.download(**offer);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("non-HTTPS"), std::string::npos) << got.error();
}

TEST_F(UpdaterTest, SignedArchivesThatReachOutsideAreRefusedWithTheFolderUnchanged) {
  SodiumKey key = sodium_key();
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> add;
    const char* error;
  };
  const Case cases[] = {
      {"dot-dot", [](TarWriter& t) { t.file("../x", "evil"); }, "\"..\""},
      {"absolute path", [](TarWriter& t) { t.file("/tmp/corvel-evil", "evil"); }, "absolute path"},
      {"escaping link", [](TarWriter& t) { t.symlink("share/out", "../../.."); }, "leads outside"},
      {"no program", [](TarWriter& t) { t.file("other", "x"); }, "holds no executable corvel-standalone"},
  };
  Updater updater(config(pubkey_setting(key)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarWriter t;
    if (std::string(c.what) != "no program") t.file(kExe, "#!/bin/sh\n", 0755);
    c.add(t);
    std::string archive = t.targz();
    publish("2.0.2", archive, sign(key, archive, false, "c"));
    auto offer = updater.check();
    ASSERT_TRUE(offer && *offer);
    auto got = updater.download(**offer);
    ASSERT_TRUE(got) << got.error();
    auto installed = updater.install(*got);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    expect_unchanged();
  }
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
  for (const fs::path& p : {home_.path() / "app", install()})
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() != 0) fs::permissions(install().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  before_ = tree_listing(home_.path());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto r = updater.install(archive);
    std::string text = r ? "installed" : r.error();
    (void)!write(pipefd[1], text.data(), text.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(text.find("the install folder " + install().string() + " cannot be written: "), std::string::npos) << text;
  fs::permissions(install().parent_path(), fs::perms::owner_all);
  expect_unchanged();
}

}  // namespace
}  // namespace corvel::shell::testing
