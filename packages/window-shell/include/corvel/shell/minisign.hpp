#pragma once

// Minisign public keys and signatures, checked with libsodium. Both the public key of the
// updater's settings and the signature of a release manifest arrive as text from outside
// (the settings carry the key as base64 of a public-key file, the manifest the signature as
// base64 of a signature file), so every reader here refuses anything but the exact format.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvel::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data; "Ed": the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The public-key file's text ("untrusted comment: ...\n<key line>\n"), or that text as base64.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The signature file's four lines, or that text as base64.
std::expected<Signature, std::string> parse_signature(std::string_view text);

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// parse_public_key, parse_signature and verify in one; the error names what failed.
std::expected<void, std::string> verify(std::string_view public_key, std::string_view signature,
                                        std::span<const std::uint8_t> data);

// Strict standard base64 with padding; nullopt-like error for anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace corvel::shell::minisign
