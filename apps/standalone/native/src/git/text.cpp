/*
 * Turns git's raw bytes into text the other git sources can show or parse, and asks the file
 * system simple questions about paths. Failures come back as values, such as no text, the
 * unchanged path or false. Only split_ws hands out views, which last no longer than the caller's
 * text.
 */
#include "git/text.hpp"

#include <corvel/base/util.hpp>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace corvel::app::git {

std::string lossy(std::string_view bytes) {
  return core::utf8_lossy(bytes);
}

std::string trimmed(std::string_view bytes) {
  std::string text = core::utf8_lossy(bytes);
  return std::string(core::trim_unicode_whitespace(text));
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end is normal; only a real read error discards the text, so an empty file gives
  // an empty string.
  if (in.bad()) return std::nullopt;
  return text;
}

std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

bool exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace corvel::app::git
