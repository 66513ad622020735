// Outside input of the dispatcher: the page's argument text through the parser, every
// parameter reader, the AgentRunRow reader and the reply writer; plus the scrollback cut
// and pane-id rule on the same bytes.

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/scrollback.hpp>
#include <corvel/base/util.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace corvel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  InvokeArgs args = InvokeArgs::from_json_text(text);
  ArgReader r("fuzz_command", args);
  for (std::string_view key : {"k", "run", "paneId", "exitCode"}) {
    (void)r.text(key);
    (void)r.opt_text(key);
    (void)r.u64(key);
    (void)r.opt_u64(key);
    (void)r.u32(key);
    (void)r.u16(key);
    (void)r.i64(key);
    (void)r.opt_i32(key);
    (void)r.text_list(key);
    (void)r.byte_list(key);
  }
  auto run = r.required<AgentRunRow>("run", agent_run_from_json);
  if (run) {
    // What was accepted must write back as valid JSON and read back as the same record.
    auto again = agent_run_from_json(nlohmann::json::parse(json_text(to_json(*run))));
    if (!again || !(*again == *run)) std::abort();
  }
  (void)agent_run_from_json(args.value());
  (void)error_reply(text);

  std::string_view tail = utf8_tail(text, size / 2);
  if (corvel::core::is_valid_utf8(text) && !corvel::core::is_valid_utf8(tail)) std::abort();
  if (tail.size() > size / 2) std::abort();
  (void)is_valid_pane_id(text);
  return 0;
}
