// The release archive reader: what it accepts and, above all, what it refuses before a byte
// is written.
#include <corvel/shell/targz.hpp>

#include "support/plugin_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvel::shell::testing {
namespace {

// A view, not a copy: the string has to outlive the span. A temporary passed straight into a call
// lives until that call's full expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TarGz, ReadsUstarPaxAndGnuNamesAndExtractsTheTree) {
  TarWriter t;
  t.dir("./");
  t.file("./corvel-standalone", "#!/bin/sh\n", 0755);
  t.file("share/a/b/readme.txt", "hello");  // folders the archive does not list are made
  // With more than 150 characters this name cannot fit the header's 100-byte field, so the pax
  // entry must override "placeholder".
  std::string long_name = "share/" + std::string(150, 'n') + "/deep.txt";
  t.pax_path(long_name);
  t.file("placeholder", "pax");
  // The GNU form carries the next entry's name as data with a closing NUL, which must not end up
  // in the extracted name.
  t.entry('L', "././@LongLink", "share/gnu-" + std::string(120, 'g') + std::string(1, '\0'));
  t.file("short", "gnu");
  t.symlink("share/current", "a/b");
  t.symlink("share/a/up", "../../corvel-standalone");  // climbs, but not above the root
  t.hardlink("share/again.txt", "share/a/b/readme.txt");

  auto tar = targz::gunzip(bytes(t.targz()), 1 << 20);
  ASSERT_TRUE(tar) << tar.error();
  auto entries = targz::read_tar(*tar);
  ASSERT_TRUE(entries) << entries.error();

  TempDir dir;
  ASSERT_TRUE(targz::extract(*entries, dir.path()));
  EXPECT_EQ(read_file(dir.path() / "corvel-standalone"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::status(dir.path() / "corvel-standalone").permissions() == static_cast<fs::perms>(0755));
  EXPECT_EQ(read_file(dir.path() / long_name), "pax");
  EXPECT_EQ(read_file(dir.path() / ("share/gnu-" + std::string(120, 'g'))), "gnu");
  EXPECT_EQ(fs::read_symlink(dir.path() / "share/current"), "a/b");
  // Read through the extracted link: share/current leads to a/b, so this is share/a/b/readme.txt.
  EXPECT_EQ(read_file(dir.path() / "share/current/readme.txt"), "hello");
  EXPECT_EQ(read_file(dir.path() / "share/again.txt"), "hello");
}

// Each case must already fail in read_tar, before extract is called, so nothing reaches the disk.
// The expected fragment makes sure the refusal has the intended reason and is not a side effect of
// another rule.
TEST(TarGz, RefusesEntriesThatReachOutside) {
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> build;
    const char* error;
  };
  const Case cases[] = {
      {"dot-dot", [](TarWriter& t) { t.file("../x", "evil"); }, "\"..\""},
      {"dot-dot inside", [](TarWriter& t) { t.file("a/../../x", "evil"); }, "\"..\""},
      {"absolute", [](TarWriter& t) { t.file("/tmp/x", "evil"); }, "absolute path"},
      {"absolute by pax",
       [](TarWriter& t) {
         t.pax_path("/etc/x");
         t.file("ok", "evil");
       },
       "absolute path"},
      {"escaping link", [](TarWriter& t) { t.symlink("l", "../outside"); }, "leads outside"},
      {"deep escaping link", [](TarWriter& t) { t.symlink("a/b/l", "../../../x"); }, "leads outside"},
      {"absolute link", [](TarWriter& t) { t.symlink("l", "/etc"); }, "leads outside"},
      {"write through a link",
       [](TarWriter& t) {
         // On its own this link is harmless, but a/x would then be written through it into the
         // root.
         t.symlink("a", ".");
         t.file("a/x", "x");
       },
       "through a link"},
      {"link chain out",
       [](TarWriter& t) {
         t.dir("x");
         t.symlink("x/y", "..");
         t.symlink("x/y/z", "..");
       },
       "through a link"},
      // Each target alone stays inside; on disk "a/.." is the root's parent.
      {"link through a link",
       [](TarWriter& t) {
         // By text alone this target comes to etc/passwd inside the root. On disk a is the root
         // itself, so a/a/a is still the root and the three ".." climb above it. The link a is
         // listed after c, so a check made while reading c could not know.
         t.symlink("c", "a/a/a/../../../etc/passwd");
         t.symlink("a", ".");
         t.symlink("b", "a/..");
       },
       "through another link"},
      {"link through a later link",
       [](TarWriter& t) {
         // By text this comes to sub. The later link sub/x points to the root, so sub/x/.. is
         // really the root's parent.
         t.symlink("share/up", "../sub/x/..");
         t.dir("sub");
         t.symlink("sub/x", "..");
       },
       "through another link"},
      {"hard link out", [](TarWriter& t) { t.hardlink("h", "../etc/passwd"); }, "\"..\""},
      {"hard link to nothing", [](TarWriter& t) { t.hardlink("h", "missing"); }, "no earlier file"},
      {"device", [](TarWriter& t) { t.entry('3', "tty"); }, "unsupported entry type"},
      {"fifo", [](TarWriter& t) { t.entry('6', "pipe"); }, "unsupported entry type"},
      {"twice",
       [](TarWriter& t) {
         // "x" and "./x" are the same path once the leading "./" is dropped.
         t.file("x", "1");
         t.file("./x", "2");
       },
       "twice"},
  };
  for (const auto& c : cases) {
    TarWriter t;
    // A good first entry keeps the archive from being refused for being empty.
    t.file("corvel-standalone", "fine");
    c.build(t);
    auto entries = targz::read_tar(t.tar());
    ASSERT_FALSE(entries) << c.what;
    EXPECT_NE(entries.error().find(c.error), std::string::npos) << c.what << ": " << entries.error();
  }
}

TEST(TarGz, RefusesDamagedAndOversizedInput) {
  TarWriter t;
  t.file("x", std::string(2000, 'a'));
  std::string tar = t.tar();

  // 1024 bytes hold the header and just the first 512 of the 2000 data bytes.
  std::string truncated = tar.substr(0, 1024);
  EXPECT_NE(targz::read_tar(truncated).error().find("truncated"), std::string::npos);
  std::string damaged = tar;
  // Byte 10 lies in the name field, so the flipped bit no longer agrees with the stored checksum.
  damaged[10] ^= 1;
  EXPECT_NE(targz::read_tar(damaged).error().find("damaged header"), std::string::npos);
  // Two closing zero blocks are a well-formed archive with no entries, which is refused too.
  EXPECT_NE(targz::read_tar(std::string(1024, '\0')).error().find("empty"), std::string::npos);

  std::string gz = gzip(tar);
  // The archive unpacks to 3584 bytes: header 512, padded data 2048, closing blocks 1024. That is
  // over the limit of 1000.
  EXPECT_NE(targz::gunzip(bytes(gz), 1000).error().find("more than 1000 bytes"), std::string::npos);
  EXPECT_NE(targz::gunzip(bytes(gz.substr(0, gz.size() / 2)), 1 << 20).error().find("not a complete gzip"),
            std::string::npos);
  EXPECT_FALSE(targz::gunzip(bytes(tar), 1 << 20));  // not gzip at all
}

}  // namespace
}  // namespace corvel::shell::testing
