// Attachments and the ".corvel/" line of .gitignore.

#include <corvel/base/uuid.hpp>

#include "support/fs_fixture.hpp"

using namespace corvel::app;
using namespace corvel::app::fixture;
namespace stdfs = std::filesystem;

namespace {

// Copies the view byte for byte. A NUL inside survives only if the caller hands over a sized
// string, because a plain literal turned into a view ends at its first NUL.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The error_code form of the iterator turns a folder that does not exist into an empty list
// instead of an exception. The entries come in the system's order, so the tests compare only the
// count.
std::vector<stdfs::path> attachments_in(const stdfs::path& ws) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(ws / ".corvel" / "attachments", ec)) out.push_back(e.path());
  return out;
}

}  // namespace

// The rows fix the order of the steps: lower-case by Unicode rules first, then drop what is not an
// ASCII letter or digit, then fall back to "bin" if nothing is left. Filtering first would turn
// "İMG" into "mg" and lose the k of the KELVIN SIGN.
TEST(Attachments, ExtensionTable) {
  struct Row {
    std::string in, out;
  };
  // The KELVIN SIGN row is written as two literals because a hex escape swallows every hex digit
  // that follows it: in one literal the B would become part of the \xAA escape.
  for (const auto& r : std::vector<Row>{{".PNG", "png"},
                                        {"..JPEG", "jpeg"},
                                        {"svg+xml", "svgxml"},
                                        {"tar.gz", "targz"},
                                        {"", "bin"},
                                        {"+++", "bin"},
                                        {"...", "bin"},
                                        {"a.b.", "ab"},
                                        {"\xC4\xB0MG", "img"},  // İ lower-cases to i + U+0307
                                        {"\xC3\x89PS", "ps"},   // É becomes é, not ASCII
                                        {"\xE2\x84\xAA"
                                         "B",
                                         "kb"},  // KELVIN SIGN lower-cases to k
                                        {" Png ", "png"},
                                        {"web\xFFp", "webp"}}) {
    EXPECT_EQ(fs::normalise_extension(r.in), r.out) << r.in;
  }
}

TEST(Attachments, SavedWithTheExactBytesUnderAFreshName) {
  FsWorld w;
  std::string id = w.add(w.ws.string());
  // The length 6 is given by hand (89, P, N, G, 00, x). Without it the string would end before the
  // NUL, and the test would not notice a save that stops there.
  auto saved = fs::fs_save_attachment(w.db(), id, bytes_of(std::string("\x89PNG\0x", 6)), ".PNG");
  ASSERT_TRUE(saved) << saved.error();
  stdfs::path p(*saved);
  EXPECT_EQ(p.parent_path(), w.ws / ".corvel" / "attachments");
  std::string name = p.filename().string();
  // A UUID in text form has 36 characters and ".png" has 4. The next checks take the two parts
  // separately, so the name carries nothing of the caller's besides the extension.
  ASSERT_EQ(name.size(), 36u + 4u);
  EXPECT_TRUE(name.ends_with(".png"));
  EXPECT_TRUE(corvel::core::Uuid::parse(name.substr(0, 36)));
  EXPECT_EQ(read_file(p), std::string("\x89PNG\0x", 6));
  // Zero bytes save an empty file; the limit itself passes.
  auto empty = fs::fs_save_attachment(w.db(), id, {}, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ends_with(".bin"));
  EXPECT_EQ(read_file(*empty), "");
  auto big = fs::fs_save_attachment(w.db(), id, std::vector<std::uint8_t>(fs::kAttachmentLimit, 7), "raw");
  ASSERT_TRUE(big);
  EXPECT_EQ(stdfs::file_size(*big), fs::kAttachmentLimit);
  // One more byte is refused before the database is consulted, even for an unknown id.
  std::vector<std::uint8_t> over(fs::kAttachmentLimit + 1, 7);
  EXPECT_EQ(fs::fs_save_attachment(w.db(), "no-such-workspace", over, "png").error(), fs::kAttachmentTooLarge);
  EXPECT_EQ(fs::fs_save_attachment(w.db(), id, over, "png").error(), fs::kAttachmentTooLarge);
  // The three are the PNG, the empty file and the one of exactly the limit; neither refused call
  // added a file.
  EXPECT_EQ(attachments_in(w.ws).size(), 3u);  // no temporary file left
}

TEST(Attachments, AnUnconfirmedWorkspaceGetsTheGateErrorAndNothingIsCreated) {
  FsWorld w;
  // The false leaves the workspace unconfirmed. The refusal has to come before the first folder is
  // made, which is why both .corvel and .gitignore are looked for afterwards.
  std::string id = w.add(w.ws.string(), false);
  EXPECT_EQ(fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png").error(), fs::kWorkspaceNotConfirmed);
  EXPECT_FALSE(stdfs::exists(w.ws / ".corvel"));
  EXPECT_FALSE(stdfs::exists(w.ws / ".gitignore"));
}

TEST(Attachments, TheReplyOfALinkedWorkspaceNamesTheTarget) {
  FsWorld w;
  symlink_to(w.ws.string(), w.base / "ws-link");
  std::string id = w.add((w.base / "ws-link").string());
  auto saved = fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png");
  ASSERT_TRUE(saved);
  // The reply is built from the resolved folder, not from the path the workspace was added with.
  // The closing slash in the prefix keeps a sibling whose name merely begins with "attachments"
  // from matching.
  EXPECT_TRUE(saved->starts_with((w.ws / ".corvel" / "attachments").string() + "/")) << *saved;
}

// A pasted image the web view keeps to itself: the dispatcher asks the desktop's clipboard
// (here a stand-in with the owner's answers) and saves what it holds as an attachment.
TEST(Attachments, TheClipboardsImageIsSavedLikeAPastedOne) {
  FsWorld w;
  std::string id = w.add(w.ws.string());
  // Shared by reference with the source below: what is put in here before a call is what that call
  // finds on the clipboard, and asked counts how often it looked.
  std::optional<ClipboardImage> held;
  int asked = 0;
  w.state.app.set_clipboard_image_source([&](std::function<void(std::optional<ClipboardImage>)> done) {
    ++asked;
    done(held);
  });
  // A call without a reply is recorded as a failure and replaced by a default InvokeReply, so the
  // caller can go on comparing without touching an empty result.
  auto call = [&](const std::string& args) {
    auto r = invoke_and_wait("fs_save_clipboard_image", InvokeArgs::from_json_text(args), w.state);
    EXPECT_TRUE(r.has_value());
    return r.value_or(InvokeReply{});
  };
  // The id is pasted into the JSON text unescaped, which works as long as it holds no quote or
  // backslash.
  const std::string in_ws = R"({"workspaceId":")" + id + R"("})";

  // Nothing on the clipboard (or text only): null, and nothing is made.
  EXPECT_EQ(call(in_ws), (InvokeReply{true, "null"}));
  EXPECT_FALSE(stdfs::exists(w.ws / ".corvel"));

  // The extension comes from the media type: "image/svg+xml; charset=utf-8" loses its parameter,
  // leaves "svg+xml" and is normalised to "svgxml". An empty subtype gives png here, not the "bin"
  // that an empty extension gives in fs_save_attachment.
  struct Row {
    std::string type, ext;
  } rows[] = {
      {"image/png", ".png"}, {"image/svg+xml; charset=utf-8", ".svgxml"}, {"image/", ".png"}, {"IMAGE/JPEG", ".jpeg"}};
  for (const auto& r : rows) {
    // The type is appended to the bytes so that each row has its own content, and a file saved for
    // an earlier row cannot pass for this one.
    held = ClipboardImage{r.type, bytes_of(std::string("\x89PNG\0", 5) + r.type)};
    InvokeReply reply = call(in_ws);
    ASSERT_TRUE(reply.ok) << reply.json;
    // The reply is a bare JSON string holding the path; the conversion throws if it is anything
    // else.
    std::string path = nlohmann::json::parse(reply.json);
    EXPECT_EQ(stdfs::path(path).parent_path(), w.ws / ".corvel" / "attachments") << r.type;
    EXPECT_TRUE(path.ends_with(r.ext)) << r.type << " " << path;
    EXPECT_EQ(read_file(path), std::string("\x89PNG\0", 5) + r.type);
  }
  // Four images were saved by now, yet the line stands there once.
  EXPECT_EQ(read_file(w.ws / ".gitignore"), ".corvel/\n");

  // The page's other failures: no workspace, a missing argument (the clipboard is not read).
  held = ClipboardImage{"image/png", bytes_of("x")};
  EXPECT_FALSE(call(R"({"workspaceId":""})").ok);
  // Taken after the call with the empty id, so the comparison below speaks only of the call whose
  // argument is absent.
  int before = asked;
  InvokeReply missing = call("{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("workspaceId"), std::string::npos) << missing.json;
  EXPECT_EQ(asked, before);
  EXPECT_EQ(attachments_in(w.ws).size(), std::size(rows));
}

// No clipboard source is set on this world's app. The expected text includes its own quotes
// because an error reply is a JSON string too.
TEST(Attachments, WithoutADesktopClipboardThePasteIsRefusedInWords) {
  FsWorld w;
  std::string id = w.add(w.ws.string());
  auto r = invoke_and_wait("fs_save_clipboard_image", InvokeArgs::from_json_text(R"({"workspaceId":")" + id + R"("})"),
                           w.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (InvokeReply{false, "\"There is no clipboard to read an image from.\""}));
}

// A line counts as present if it is ".corvel" or ".corvel/" once blanks, tabs, a CR and no-break
// spaces are trimmed from its ends; then the file stays byte for byte. Patterns that only resemble
// it do not count, and the line is appended. A last line without an end gets "\n" first, also in a
// CRLF file: "a\r\nb" becomes "a\r\nb\n.corvel/\n".
TEST(Gitignore, LineTable) {
  struct Row {
    std::optional<std::string> before;  // none: no .gitignore
    std::string after;
  };
  const std::string nbsp = "\xC2\xA0";
  std::vector<Row> rows{
      {std::nullopt, ".corvel/\n"},
      {"", ".corvel/\n"},
      {"node_modules", "node_modules\n.corvel/\n"},
      {"node_modules\n", "node_modules\n.corvel/\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.corvel/\n"},
      {"a\r\nb", "a\r\nb\n.corvel/\n"},
      {"x\n  .corvel  \ny\n", "x\n  .corvel  \ny\n"},
      {".corvel/\r\n", ".corvel/\r\n"},
      {"x\r\n.corvel/\r\nz", "x\r\n.corvel/\r\nz"},
      {nbsp + ".corvel/" + nbsp + "\n", nbsp + ".corvel/" + nbsp + "\n"},
      {"\t.corvel\t", "\t.corvel\t"},
      {"/.corvel/\n", "/.corvel/\n.corvel/\n"},
      {".corvel/*\n", ".corvel/*\n.corvel/\n"},
      {"# .corvel/\n", "# .corvel/\n.corvel/\n"},
      {".corvelx\n", ".corvelx\n.corvel/\n"},
  };
  for (const auto& r : rows) {
    // A new world for each row, because the call changes the folder it works in.
    FsWorld w;
    if (r.before) write_file(w.ws / ".gitignore", *r.before);
    ASSERT_TRUE(fs::ensure_gitignore_entry(w.ws));
    EXPECT_EQ(read_file(w.ws / ".gitignore"), r.after) << (r.before ? *r.before : "<none>");
    // The dot at the end of the prefix spares .gitignore itself and catches a temporary file named
    // after it.
    for (const auto& e : stdfs::directory_iterator(w.ws))
      EXPECT_FALSE(e.path().filename().string().starts_with(".gitignore.")) << e.path();
  }
}

TEST(Gitignore, TheFirstAttachmentWritesItTheSecondLeavesIt) {
  FsWorld w;
  write_file(w.ws / ".gitignore", "node_modules");
  ::chmod((w.ws / ".gitignore").c_str(), 0640);
  std::string id = w.add(w.ws.string());
  ASSERT_TRUE(fs::fs_save_attachment(w.db(), id, bytes_of("1"), "png"));
  EXPECT_EQ(read_file(w.ws / ".gitignore"), "node_modules\n.corvel/\n");
  // The file was rewritten to gain its line, so its mode has to be carried over; 0640 is set by
  // hand to tell it from a usual default.
  EXPECT_EQ(file_mode(w.ws / ".gitignore"), 0640u);
  struct stat before;
  ASSERT_EQ(::stat((w.ws / ".gitignore").c_str(), &before), 0);
  ASSERT_TRUE(fs::fs_save_attachment(w.db(), id, bytes_of("2"), "png"));
  struct stat after;
  ASSERT_EQ(::stat((w.ws / ".gitignore").c_str(), &after), 0);
  // A replacement by rename would bring another inode, a write in place another modification time.
  // Both staying equal means the second save left the file alone.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// A lone E9 byte is not valid UTF-8. The attachment is saved all the same, and the file does not
// even get the .corvel/ line.
TEST(Gitignore, AFileThatIsNotUtf8TextSurvives) {
  FsWorld w;
  write_file(w.ws / ".gitignore", "caf\xE9\n");
  std::string id = w.add(w.ws.string());
  auto saved = fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(w.ws / ".gitignore"), "caf\xE9\n");
}

// Mended: writes through links. Each fixture leaves the file outside the workspace as it was.
TEST(Gitignore, APlantedTemporaryLinkIsNeverWrittenThrough) {
  FsWorld w;
  stdfs::create_directories(w.env.home());
  write_file(w.env.home() / ".bashrc", "export SAFE=1\n");
  symlink_to((w.env.home() / ".bashrc").string(), w.ws / ".gitignore.tmp");
  std::string id = w.add(w.ws.string());
  ASSERT_TRUE(fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png"));
  EXPECT_EQ(read_file(w.env.home() / ".bashrc"), "export SAFE=1\n");
  EXPECT_EQ(read_file(w.ws / ".gitignore"), ".corvel/\n");
  EXPECT_FALSE(stdfs::is_symlink(w.ws / ".gitignore"));
  // The link still being there shows that the name was neither written to, renamed nor cleared
  // away: the update went by another temporary name.
  EXPECT_TRUE(stdfs::is_symlink(w.ws / ".gitignore.tmp"));
}

// The save succeeds although the line cannot be added. Both ends are checked: the target keeps its
// text, and the link has not been replaced by a regular file.
TEST(Gitignore, AGitignoreThatIsALinkIsLeftAsItIs) {
  FsWorld w;
  stdfs::create_directories(w.base / "outside");
  write_file(w.base / "outside" / "ignore", "secret\n");
  symlink_to((w.base / "outside" / "ignore").string(), w.ws / ".gitignore");
  std::string id = w.add(w.ws.string());
  ASSERT_TRUE(fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png"));
  EXPECT_EQ(read_file(w.base / "outside" / "ignore"), "secret\n");
  EXPECT_TRUE(stdfs::is_symlink(w.ws / ".gitignore"));
}

TEST(Gitignore, ACorvelLinkLeadingOutsideEscapes) {
  FsWorld w;
  stdfs::create_directories(w.base / "outside");
  symlink_to((w.base / "outside").string(), w.ws / ".corvel");
  std::string id = w.add(w.ws.string());
  auto saved = fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), fs::kPathEscapes);
  // An empty folder outside shows that the check comes before "attachments" would be created
  // through the link.
  EXPECT_TRUE(stdfs::is_empty(w.base / "outside"));
  // An "attachments" link inside a real .corvel that leads outside escapes too; one that
  // stays inside the workspace is followed.
  stdfs::remove(w.ws / ".corvel");
  stdfs::create_directories(w.ws / ".corvel");
  symlink_to((w.base / "outside").string(), w.ws / ".corvel" / "attachments");
  EXPECT_EQ(fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png").error(), fs::kPathEscapes);
  EXPECT_TRUE(stdfs::is_empty(w.base / "outside"));
  // Removes the link and not the folder it points to.
  stdfs::remove(w.ws / ".corvel" / "attachments");
  stdfs::create_directories(w.ws / "shots");
  // A relative target is resolved from the folder that holds the link, so from .corvel this leads
  // to shots in the workspace.
  symlink_to("../shots", w.ws / ".corvel" / "attachments");
  auto inside = fs::fs_save_attachment(w.db(), id, bytes_of("x"), "png");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(std::distance(stdfs::directory_iterator(w.ws / "shots"), stdfs::directory_iterator()), 1);
}
