// Attachments in the real application: files dropped on a pane and an image pasted from the
// real clipboard, typed into a real zsh through corveld inside a confirmed workspace. The
// shell itself reads what was typed: `printf` writes each word it got on a line of a file.

#include "support/drive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace corvel::e2e {
namespace {

std::vector<fs::path> attachments_in(const fs::path& ws) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ws / ".corvel" / "attachments", ec)) out.push_back(e.path());
  return out;
}

// The attachment once it is saved under its final name. The save writes a temporary file
// beside it and renames that, so a listing taken in between shows the ".tmp" name alone;
// the rename replaces it, and nothing else may be left in the folder.
fs::path saved_attachment(const fs::path& ws) {
  auto is_final = [](const fs::path& p) { return p.extension() != ".tmp"; };
  fs::path saved;
  bool found = wait_for(
      [&] {
        auto all = attachments_in(ws);
        auto it = std::find_if(all.begin(), all.end(), is_final);
        if (it == all.end()) return false;
        saved = *it;
        return true;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(found) << "no attachment saved under its final name";
  EXPECT_EQ(attachments_in(ws), std::vector<fs::path>{saved}) << "a temporary file was left behind";
  return saved;
}

// A real picture, so that the preview has something to show.
std::string make_png(Harness& h, const fs::path& png) {
  int rc = Child({"convert", "-size", "480x300", "gradient:#1e3a8a-#7aa2f7", png.string()}, h.env()).wait();
  if (rc != 0) throw std::runtime_error("convert could not make " + png.string());
  return read_text(png);
}

// Focuses the pane and starts a command line that the typed paths complete. The keys are
// still on their way to the shell when xdotool returns; paths typed before they arrive would
// land inside the quote, so the line must show first.
void start_printf_line(Harness& h) {
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "printf '%s\\n'"}), 0);
  ASSERT_TRUE(h.wait_for_page(std::string(kScreenText) + ".includes(" + json("printf '%s\\n'").dump() + ")"))
      << h.execute(std::string("return ") + kScreenText + ";").dump();
}

// Ends the command line with a redirection into `out` and runs it.
void finish_printf_line(Harness& h, const fs::path& out) {
  ASSERT_EQ(h.xdotool({"mousemove", "700", "400", "click", "1"}), 0);
  ASSERT_EQ(h.xdotool({"type", "--delay", "20", "> '" + out.string() + "'"}), 0);
  ASSERT_EQ(h.xdotool({"key", "Return"}), 0);
}

std::string screen(Harness& h) {
  return h.execute(std::string("return ") + kScreenText + ";").get<std::string>();
}

void drop_road(Harness& h) {
  fs::path proj = fs::canonical(h.root()) / "home" / "p";
  fs::create_directories(proj);
  fs::path drops = fs::canonical(h.root()) / "drops";
  fs::create_directories(drops);
  fs::path image = drops / "my shot.png", notes = drops / "it's notes.txt";
  const std::string png = make_png(h, image);
  std::ofstream(notes) << "notes";
  open_confirmed_workspace(h, proj);
  start_printf_line(h);

  fs::path log = h.root() / "drag-source.log";
  Child source({CORVEL_DRAG_SOURCE_BIN, "1350", "100", file_uri(image), file_uri(notes)}, h.env(), -1, log);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) << read_text(log);
  drag_in(h, 700, 400);
  // The pane under the pointer is marked once a motion inside the window has been reported.
  ASSERT_TRUE(nudge_until(h, 700, 400, "document.querySelector('[data-testid=drop-overlay]')"));
  EXPECT_EQ(h.execute("return document.querySelector('[data-testid=drop-overlay]').textContent;"),
            "Drop image to attach \u00b7 Drop file to insert path");
  shot(h, "drop-overlay");
  h.xdotool({"mouseup", "1"});
  ASSERT_TRUE(h.wait_for_page("!document.querySelector('[data-testid=drop-overlay]')"));

  // The image became an attachment of the workspace; the text file is typed as dropped.
  fs::path saved = saved_attachment(proj);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(read_text(saved), png);
  EXPECT_EQ(saved.extension(), ".png");
  // Typed quoted: the quote of the text file's name shows as the shell's own escape.
  ASSERT_TRUE(h.wait_for_page(std::string(kScreenText) + ".includes(\"notes.txt'\")", std::chrono::seconds(30)))
      << screen(h);
  EXPECT_NE(screen(h).find("it'\\''s notes.txt'"), std::string::npos) << screen(h);
  shot(h, "drop-typed");

  fs::path out = h.root() / "dropped.txt";
  finish_printf_line(h, out);
  ASSERT_TRUE(
      wait_for([&] { return read_text(out).find("notes.txt\n") != std::string::npos; }, std::chrono::seconds(30)))
      << screen(h);
  EXPECT_EQ(read_text(out), saved.string() + "\n" + notes.string() + "\n");
}

TEST(AttachE2E, DroppedFilesAreTypedQuotedIntoThePaneUnderThem) {
  Harness h;
  drive(h, drop_road);
}

void paste_road(Harness& h) {
  fs::path proj = fs::canonical(h.root()) / "home" / "p";
  fs::create_directories(proj);
  std::ofstream(proj / ".gitignore") << "node_modules/";
  fs::path image = h.root() / "copied.png";
  const std::string png = make_png(h, image);
  open_confirmed_workspace(h, proj);
  start_printf_line(h);

  // Copied as an image viewer copies: the clipboard offers image/png and nothing else.
  fs::path log = h.root() / "clipboard.log";
  Child clipboard({CORVEL_CLIPBOARD_SOURCE_BIN, image.string(), "image/png"}, h.env(), -1, log);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) << read_text(log);
  // Plain Ctrl+V is the shell's; the page's paste is Ctrl+Shift+V.
  ASSERT_EQ(h.xdotool({"key", "--clearmodifiers", "ctrl+shift+v"}), 0);

  fs::path saved = saved_attachment(proj);
  ASSERT_FALSE(saved.empty()) << read_text(h.app_log());
  EXPECT_EQ(saved.extension(), ".png");
  // Written whole and made durable before the rename gave it its name.
  EXPECT_EQ(read_text(saved), png);
  // The line is added just after the file is written.
  EXPECT_TRUE(wait_for([&] { return read_text(proj / ".gitignore") == "node_modules/\n.corvel/\n"; }))
      << read_text(proj / ".gitignore");
  // The .gitignore the paste changed is named in a toast, not changed silently.
  EXPECT_TRUE(
      h.wait_for_page("[...document.querySelectorAll('[data-sonner-toast]')].some(t => t.textContent.includes("
                      "\"Osmira added .corvel/ to the workspace's .gitignore, so attachments stay out of git.\"))"))
      << h.execute("return document.body.innerText;").dump();

  // The preview shows the saved picture with its name and size.
  ASSERT_TRUE(h.wait_for_page("document.querySelector('[aria-label=\"Image preview\"] img')?.naturalWidth === 480"))
      << h.execute("return document.querySelector('[aria-label=\"Image preview\"]')?.textContent ?? null;").dump();
  json caption = h.execute(
      "const c = document.querySelector('.corvel-preview-caption'); return [c.children[0].textContent, "
      "c.children[1].textContent];");
  EXPECT_EQ(caption[0], saved.filename().string());
  EXPECT_TRUE(caption[1].get<std::string>().ends_with(" KB") || caption[1].get<std::string>().ends_with(" B"))
      << caption;
  h.xdotool({"sleep", "0.7"});
  shot(h, "paste-preview");
  ASSERT_EQ(h.xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(h.wait_for_page("!document.querySelector('[aria-label=\"Image preview\"]')"));

  fs::path out = h.root() / "pasted.txt";
  finish_printf_line(h, out);
  ASSERT_TRUE(wait_for([&] { return !read_text(out).empty(); }, std::chrono::seconds(30))) << screen(h);
  EXPECT_EQ(read_text(out), saved.string() + "\n");
  EXPECT_EQ(attachments_in(proj).size(), 1u) << "one paste, one attachment";
}

TEST(AttachE2E, APastedImageIsSavedInTheWorkspaceAndItsPathTyped) {
  Harness h;
  drive(h, paste_road);
}

}  // namespace
}  // namespace corvel::e2e
