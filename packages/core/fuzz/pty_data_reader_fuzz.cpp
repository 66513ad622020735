// The daemon's pty_data reader on arbitrary texts and on exact ones with a few characters
// changed: it reads a text exactly when the daemon's writer gives that text back for the bytes
// read, and leaves the output as it was otherwise.

#include <corvel/core/json.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace corvel::core;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The bytes when `text` is the exact form, read by the general parser.
std::optional<std::string> exact_form(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object() || v.size() != 2 || v.value("type", nlohmann::json()) != "pty_data") return std::nullopt;
  const nlohmann::json& list = v.value("bytes", nlohmann::json());
  if (!list.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const auto& n : list) {
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(n.get<std::uint64_t>()));
  }
  auto again = event_to_json_text(event::PtyData{bytes});
  if (!again || *again != text) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string text;
  if (in.ConsumeBool()) {
    text = "{\"type\":\"pty_data\",\"bytes\":[" + in.ConsumeRandomLengthString(4096);
    if (in.ConsumeBool()) text += "]}";
  } else {
    auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1024));
    text = *event_to_json_text(event::PtyData{bytes});
    const int changes = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < changes && !text.empty(); ++i)
      text[in.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] = in.ConsumeIntegral<char>();
  }
  std::string out = "kept";
  const bool ok = read_daemon_pty_data(text, out);
  const auto want = exact_form(text);
  check(ok == want.has_value(), "read exactly the texts the writer gives back");
  check(out == "kept" + want.value_or(""), "bytes appended when read, nothing otherwise");
  return 0;
}
