// Outside input of the updater and the drag events: the release manifest, minisign keys and
// signatures (checked against the bytes), the .tar.gz reader (no extraction), and the
// uri-list of a file drag, all over the same bytes.

#include <corvel/shell/drag_drop.hpp>
#include <corvel/shell/minisign.hpp>
#include <corvel/shell/targz.hpp>
#include <corvel/shell/update_manifest.hpp>

#include <cstdint>
#include <string_view>

using namespace corvel::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const std::uint8_t> bytes(data, size);

  (void)update::parse_manifest(text, "linux-x86_64");
  if (auto v = update::parse_version(text.substr(0, 64)); v) (void)update::compare(*v, *v);

  (void)minisign::parse_public_key(text);
  if (auto sig = minisign::parse_signature(text); sig) {
    minisign::PublicKey key;
    key.key_id = sig->key_id;
    (void)minisign::verify(key, *sig, bytes);
  }

  (void)targz::read_tar(text);
  if (auto tar = targz::gunzip(bytes, 1 << 22); tar) (void)targz::read_tar(*tar);

  (void)paths_from_uri_list(text);
  return 0;
}
