/*
 * Checks Ed25519 signatures in minisign's text format against a block of data. Key and signature
 * text first pass through file_text, which takes either the file itself or its base64, and are
 * then cut into lines and decoded into fixed-size fields. The text overload of verify parses both
 * and hands them to the struct overload, which compares key ids, checks the signature over the
 * data and then the global signature over signature plus trusted comment. Failures come back as
 * error strings in std::expected, so a caller has to test the result before using the data.
 */
#include <corvel/shell/minisign.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvel::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static is initialised once even when several threads arrive together. sodium_init returns 1
// if the library was already set up, hence >= 0; a failure is remembered and not retried.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits on "\n", dropping one "\r" before it; a final newline does not make an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps its empty middle line. The views point into
  // the caller's text, which must outlive them.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The text itself when it already is the file, else its base64 decoding.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  // A trailing newline would break the multiple-of-four length that base64_decode insists on, so
  // line ends and spaces are cut off first.
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  auto decoded = base64_decode(trimmed);
  if (!decoded) return std::unexpected(std::string(what) + " is neither a minisign file nor its base64");
  if (!decoded->starts_with(kUntrusted))
    return std::unexpected(std::string(what) + " has no \"untrusted comment: \" line");
  return decoded;
}

// N is the exact decoded size: 42 for a key (2 algorithm, 8 id, 32 key), 74 for a signature (2, 8,
// 64) and 64 for the global signature. The size test must precede the memcpy, which reads N bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view line, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected(std::string(what) + ": invalid base64");
  if (bytes->size() != N) return std::unexpected(std::string(what) + ": wrong length");
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium failed to initialise"));
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("invalid base64"));
  // Four characters give at most three bytes: "QUI=" gets a buffer of 3, and len then trims it to
  // 2.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  // Given an end pointer, libsodium stops at the first character it cannot use and still returns
  // 0. Comparing end with the end of the text turns such leftovers into an error.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(std::string("invalid base64"));
  out.resize(len);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto file = file_text(text, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  auto blob = decode_exact<42>(lines[1], "the public key");
  if (!blob) return std::unexpected(blob.error());
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd')
    return std::unexpected(std::string("the public key's algorithm is not Ed25519"));
  PublicKey key;
  std::copy_n(blob->begin() + 2, 8, key.key_id.begin());
  std::copy_n(blob->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto file = file_text(text, "the signature");
  if (!file) return std::unexpected(file.error());
  auto lines = split_lines(*file);
  if (lines.size() < 4) return std::unexpected(std::string("the signature is truncated"));
  if (lines.size() > 4) return std::unexpected(std::string("the signature has extra lines"));
  if (!lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the signature has no \"untrusted comment: \" line"));
  auto blob = decode_exact<74>(lines[1], "the signature");
  if (!blob) return std::unexpected(blob.error());
  Signature sig;
  if ((*blob)[0] == 'E' && (*blob)[1] == 'D')
    sig.prehashed = true;
  else if ((*blob)[0] == 'E' && (*blob)[1] == 'd')
    sig.prehashed = false;
  else
    return std::unexpected(std::string("unsupported signature algorithm"));
  std::copy_n(blob->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(blob->begin() + 10, 64, sig.signature.begin());
  if (!lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature has no \"trusted comment: \" line"));
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact<64>(lines[3], "the global signature");
  if (!global) return std::unexpected(global.error());
  sig.global_signature = *global;
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium failed to initialise"));
  // The id only names the key and proves nothing; comparing it first gives a clearer error than a
  // failed signature check would.
  if (sig.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
  int rc;
  if (sig.prehashed) {
    // A prehashed signature covers the 64-byte BLAKE2b digest, not the data itself, so the digest
    // length must stay at the maximum.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the signature does not match the archive"));
  // Signature bytes first, comment bytes second: this order is what was signed, and it ties the
  // comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

std::expected<void, std::string> verify(std::string_view public_key, std::string_view signature,
                                        std::span<const std::uint8_t> data) {
  auto key = parse_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace corvel::shell::minisign
