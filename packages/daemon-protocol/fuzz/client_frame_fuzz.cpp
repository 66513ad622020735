// libFuzzer target: the daemon's decoder of client frames, the one piece of the daemon that
// reads bytes from another process. Besides not crashing, whatever it accepts must encode
// again and decode to the same frame, so the two directions cannot drift apart.

#include <corvel/protocol/codec.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvel::protocol;
  auto frame = decode_client_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    if (frame.error().kind() != FrameError::Kind::Codec) std::abort();
    return 0;
  }
  // A Spawn refused for its environment's size is answered with an error, not carried out.
  if (auto* spawn = std::get_if<request::Spawn>(&frame->request); spawn && spawn->refusal) return 0;
  auto again = encode_daemon_request(*frame);

  if (!again) std::abort();
  auto back = decode_client_frame(*again);
  if (!back || !(*back == *frame)) std::abort();
  // The re-encoding is the shortest form, so it never exceeds what was read.
  if (again->size() > size) std::abort();
  return 0;
}
