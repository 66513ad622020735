// The daemon's pty_data reader on arbitrary texts and on exact ones with a few characters
// changed: it reads a text exactly when the daemon's writer gives that text back for the bytes
// read, and leaves the output as it was otherwise.

#include <corvel/core/json.hpp>
#include <corvel/testkit/pty_data_form.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"

#include <string>

using namespace corvel::core;
using corvel::fuzz::check;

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
  const auto want = corvel::testkit::exact_pty_data_bytes(text);
  check(ok == want.has_value(), "read exactly the texts the writer gives back");
  check(out == "kept" + want.value_or(""), "bytes appended when read, nothing otherwise");
  return 0;
}
