/*
 * Compresses each added body with Brotli and keeps it in memory behind a path-sorted list of asset
 * entries.
 */
#pragma once

// A small asset table, compressed here with the same encoder the build uses.

#include <corvel/shell/context.hpp>

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace corvel::shell::test_support {

class AssetTable {
 public:
  void add(std::string path, std::string body) {
    std::string packed(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
    // Goes in as the buffer's capacity and comes back as the compressed length.
    std::size_t n = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                          reinterpret_cast<const std::uint8_t*>(body.data()), &n,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(n);
    paths_.push_back(std::move(path));
    blobs_.push_back(std::move(packed));
    entries_.push_back(Asset{paths_.back(), reinterpret_cast<const std::uint8_t*>(blobs_.back().data()),
                             blobs_.back().size(), body.size()});
    std::sort(entries_.begin(), entries_.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  }
  // Valid until the next add, which may reallocate or reorder the entries.
  std::span<const Asset> span() const { return entries_; }

 private:
  // Growing a deque at the end never moves its elements, so the data pointers in entries_ survive
  // later adds, even for short strings stored inline.
  std::deque<std::string> paths_, blobs_;
  std::vector<Asset> entries_;
};

}  // namespace corvel::shell::test_support
