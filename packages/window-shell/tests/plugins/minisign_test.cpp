// The minisign readers on their own: both algorithms, the two ways a text may arrive, and
// the key forms that are refused. The refusals of whole updates run against a real server
// in updater_itest.
#include <corvel/shell/minisign.hpp>

#include "support/plugin_fixtures.hpp"

#include <gtest/gtest.h>

namespace corvel::shell::testing {
namespace {

// This is a view and not a copy, so the string passed in must outlive the call that uses the
// bytes.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Minisign, VerifiesBothAlgorithmsAsTextOrBase64) {
  SodiumKey key = sodium_key();
  std::string data = "archive bytes";
  // The flag selects the signature algorithm: over a hash of the data, or over the data itself.
  for (bool prehashed : {true, false}) {
    std::string sig = sign(key, data, prehashed, "timestamp:1 file:a.tar.gz");
    auto parsed = minisign::parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:a.tar.gz");
    EXPECT_TRUE(minisign::verify(pubkey_setting(key), sig, bytes(data)));
    EXPECT_TRUE(minisign::verify(pubkey_setting(key), base64(sig), bytes(data)));
    std::string crlf;
    // Every line end becomes CR LF, as when the signature file has passed through a Windows editor
    // or checkout.
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(minisign::verify(pubkey_setting(key), crlf, bytes(data)));
  }
}

TEST(Minisign, RefusesPublicKeysThatAreNotEd25519MinisignKeys) {
  SodiumKey key = sodium_key();
  // The setting is base64 around a whole two-line key file. Taking it apart gives the key line,
  // and decoding that gives the raw key to damage in the cases below.
  auto file_text = *minisign::base64_decode(pubkey_setting(key));
  std::string key_line = file_text.substr(file_text.find('\n') + 1);
  // The final line break has to go, leaving only base64 for the decoder.
  key_line.pop_back();
  std::string blob = *minisign::base64_decode(key_line);

  std::string other_alg = blob;
  // The blob starts with the letters Ed; changing the second keeps the length right, so only the
  // algorithm check can refuse it.
  other_alg[1] = 'X';
  const std::pair<std::string, const char*> cases[] = {
      {"", "neither"},
      {"not base64 !!", "neither"},
      {base64("just some text"), "untrusted comment"},
      {"untrusted comment: x\n" + base64(blob.substr(0, 40)) + "\n", "wrong length"},
      {"untrusted comment: x\n" + base64(other_alg) + "\n", "not Ed25519"},
      {"untrusted comment: x\n", "not a minisign public-key file"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = minisign::parse_public_key(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find(error), std::string::npos) << text << ": " << parsed.error();
  }
  // The undamaged file text is accepted without the outer base64, so the refusals above come from
  // the damage.
  EXPECT_TRUE(minisign::parse_public_key(file_text));
}

}  // namespace
}  // namespace corvel::shell::testing
