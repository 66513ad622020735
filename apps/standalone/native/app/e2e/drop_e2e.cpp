// A real file drag under Xvfb: a GTK window offering two files is dragged onto the
// application with xdotool, and the page receives enter, over and drop with the decoded
// paths and physical positions; a drag that turns back gives a leave.

#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fstream>

namespace corvel::e2e {
namespace {

json drags(Harness& h) {
  return h.execute("return window.__drags;");
}

bool saw(Harness& h, const std::string& event) {
  return h.wait_for_page("window.__drags.some(d => d.event === '" + event + "')");
}

void listen_to_drags(Harness& h) {
  json listening = h.execute_async(
      "const done = arguments[arguments.length - 1]; window.__drags = [];"
      "Promise.all(['enter', 'over', 'drop', 'leave'].map(k => window.__CORVEL__.listen('corvel:drag:' + k,"
      "  e => window.__drags.push({event: k, payload: e.payload})))).then(() => done(true), e => done(String(e)));");
  ASSERT_EQ(listening, true);
}

TEST(StandaloneE2E, ARealFileDropReachesThePageWithDecodedPaths) {
  Harness h;
  h.start_app();
  listen_to_drags(h);

  fs::path shot = h.root() / "My Shot.png", notes = h.root() / "it's 100%.txt";
  std::ofstream(shot) << "png";
  std::ofstream(notes) << "text";
  fs::path log = h.root() / "drag-source.log";
  Child source({CORVEL_DRAG_SOURCE_BIN, "1350", "100", file_uri(shot), file_uri(notes)}, h.env(), -1, log);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) << read_text(log);

  drag_in(h, 600, 400);
  ASSERT_TRUE(saw(h, "enter")) << drags(h).dump() << read_text(h.app_log());
  ASSERT_TRUE(nudge_until(h, 600, 400, "window.__drags.some(d => d.event === 'over' && d.payload.position.x > 0)"));
  // Two motions 10 px apart, each waited for: the reports of the way in may arrive late or be
  // merged on a loaded machine, so neither count nor order of the earlier ones is relied on.
  const std::string overs_now = "window.__drags.filter(d => d.event === 'over').length";
  int seen = h.execute("return " + overs_now + ";").get<int>();
  h.xdotool({"mousemove", "605", "405"});
  ASSERT_TRUE(h.wait_for_page(overs_now + " > " + std::to_string(seen)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  seen = h.execute("return " + overs_now + ";").get<int>();
  h.xdotool({"mousemove", "615", "415"});
  ASSERT_TRUE(h.wait_for_page(overs_now + " > " + std::to_string(seen)));
  h.xdotool({"mouseup", "1"});
  ASSERT_TRUE(saw(h, "drop")) << drags(h).dump();

  json all = drags(h);
  json enter, drop;
  std::vector<json> overs;
  for (const auto& d : all) {
    if (d["event"] == "enter" && enter.is_null()) enter = d["payload"];
    if (d["event"] == "over") overs.push_back(d["payload"]["position"]);
    if (d["event"] == "drop") drop = d["payload"];
  }
  json paths = json::array({shot.string(), notes.string()});
  EXPECT_EQ(enter["paths"], paths);
  EXPECT_EQ(drop["paths"], paths);
  // The last two motions were 10 px apart on the screen: 10 physical pixels at scale 1, and
  // the drop lands where the last motion was.
  ASSERT_GT(overs.size(), std::size_t(seen)) << all.dump();
  const json& a = overs[seen - 1];
  const json& b = overs.back();
  EXPECT_EQ(b["x"].get<int>() - a["x"].get<int>(), 10) << all.dump();
  EXPECT_EQ(b["y"].get<int>() - a["y"].get<int>(), 10) << all.dump();
  EXPECT_EQ(drop["position"], b);
  for (const auto& d : all) EXPECT_NE(d["event"], "leave") << "a drop is no leave: " << all.dump();
}

TEST(StandaloneE2E, AFileDragThatTurnsBackGivesALeave) {
  Harness h;
  h.start_app();
  listen_to_drags(h);
  fs::path file = h.root() / "a.txt";
  std::ofstream(file) << "a";
  fs::path log = h.root() / "drag-source.log";
  Child source({CORVEL_DRAG_SOURCE_BIN, "1350", "100", file_uri(file)}, h.env(), -1, log);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("ready") != std::string::npos; })) << read_text(log);
  drag_in(h, 600, 400);
  ASSERT_TRUE(saw(h, "enter")) << drags(h).dump();
  for (int x : {1000, 1300, 1450}) h.xdotool({"mousemove", std::to_string(x), "160"});
  ASSERT_TRUE(saw(h, "leave")) << drags(h).dump();
  h.xdotool({"mouseup", "1"});
  for (const auto& d : drags(h)) EXPECT_NE(d["event"], "drop") << drags(h).dump();
}

}  // namespace
}  // namespace corvel::e2e
