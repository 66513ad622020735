// git's machine output as the module reads it (status -z, branch lines, worktree list -z)
// and the text rules applied to what the user types (HEAD text, slugs, clone addresses,
// folder names): none may crash or read out of bounds, whatever the bytes.

#include <corvel/app/git.hpp>

#include <cstdint>
#include <string_view>

using namespace corvel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& c : parse_status_z(text))
    (void)to_json(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  for (const auto& b : parse_branches(text)) (void)to_json(b);
  (void)parse_worktrees_z(text);
  (void)branch_from_head(text);
  (void)branch_slug(text);
  (void)is_repo_shorthand(text);
  if (auto url = normalize_clone_url(text)) (void)infer_folder_name(*url);
  (void)validate_folder_name(text);
  return 0;
}
