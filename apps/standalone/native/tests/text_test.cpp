// The shared text helpers: full lower-casing, the component-wise path prefix, lossy path text.

#include <corvel/app/app_state.hpp>
#include <corvel/app/text.hpp>

#include <gtest/gtest.h>

using namespace corvel::app;

// Pins the exact results of the text helpers, then the event and data folder behaviour of
// AppHandle. The two table tests walk rows of input and expected result with EXPECT checks, so a
// failing row does not stop the rows after it. No state passes from one test to another.
TEST(LowerFull, FullMappingWithTheTwoSpecialCases) {
  struct Row {
    std::string in, out;
  };
  // Sigma becomes the final form (CF 82) when a cased letter precedes it and none follows, looking
  // past case-ignorable characters: in ΑΣ'Α the search skips the apostrophe, finds Α and gives CF
  // 83. Lengths can change too: İ grows from two bytes to three.
  for (const Row& r : std::vector<Row>{
           {"ABC.Md", "abc.md"},
           {"\xE2\x84\xAA", "k"},      // KELVIN SIGN
           {"\xC4\xB0", "i\xCC\x87"},  // İ: i + COMBINING DOT ABOVE
           {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
           {"\xCE\xA3", "\xCF\x83"},                                    // lone Σ: σ
           {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},                    // ΑΣ: ας
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                    // ΣΑ: σα
           {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},  // word end before a space
           {"\xCE\x91\xCE\xA3'", "\xCE\xB1\xCF\x82'"},                  // case-ignorable after
           {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                  // case-ignorable before
           {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // a cased letter after it
           {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
           {"1\xCE\xA3", "1\xCF\x83"},  // a digit is not cased
           {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
           {"a\xFF"
            "B\xED\xA0\x80",
            "a\xFF"
            "b\xED\xA0\x80"},  // invalid bytes stay
       }) {
    EXPECT_EQ(lower_full(r.in), r.out) << r.in;
  }
}

TEST(PathStartsWith, ComponentWiseNeverAStringPrefix) {
  struct Row {
    std::string path, prefix;
    bool expected;
  };
  // Empty and "." components don't count, so "/a//b" matches "/a/b/". The root does count, so an
  // absolute path never matches a relative prefix.
  for (const Row& r : std::vector<Row>{
           {"/a/b", "/a/b", true},
           {"/a/b/c", "/a/b", true},
           {"/a/bc", "/a/b", false},
           {"/ws-evil/x", "/ws", false},
           {"/a/b/", "/a/b", true},
           {"/a//b", "/a/b/", true},
           {"/a/./b", "/a/b", true},
           {"/a", "/a/b", false},
           {"/", "/", true},
           {"/x", "/", true},
           {"a/b", "/a", false},
           {"/a/b", "a", false},
           {"a/b", "a", true},
           {"/Users/me/LibraryArchive", "/Users/me/Library", false},
           {"/Users/me/Library/Mobile Documents/x", "/Users/me/Library", true},
       }) {
    // The explicit string_view picks the overload, as a std::string converts equally well to a
    // filesystem path.
    EXPECT_EQ(path_starts_with(std::string_view(r.path), std::string_view(r.prefix)), r.expected)
        << r.path << " vs " << r.prefix;
  }
  EXPECT_TRUE(path_starts_with(std::filesystem::path("/a/b/c"), std::filesystem::path("/a")));
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFF"
                                            "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_text(std::string_view("ok/\xC3\xA9")), "ok/\xC3\xA9");
}

TEST(AppHandle, EmitGoesToTheSinkAndFailsWithoutOne) {
  AppHandle h;
  EXPECT_FALSE(h.emit("x", "null"));
  std::string seen;
  h.set_event_sink([&](std::string_view e, std::string p) -> std::expected<void, std::string> {
    seen = std::string(e) + "=" + p;
    return {};
  });
  EXPECT_TRUE(h.emit("git:status-changed", "{\"a\":1}"));
  // The payload reaches the sink as the same JSON text, not quoted again.
  EXPECT_EQ(seen, "git:status-changed={\"a\":1}");
  AppHandle d(kAppIdentifier, "/tmp/corvel-data-x");
  // A folder given explicitly comes back as it is, without the identifier appended.
  EXPECT_EQ(*d.app_data_dir(), std::filesystem::path("/tmp/corvel-data-x"));
}
