/*
 * Pins the payload bytes that clients and the daemon exchange, by comparing encoder output with
 * hand-written hex and feeding hand-written hex to the decoders. Frames leave through
 * encode_daemon_request or encode_server_frame and come back through decode_client_frame or
 * decode_daemon_reply. The vector tests fix exact bytes, the round trips check that values
 * survive, and two parameter tables pair payloads with the error each must give, if any. The last
 * tests fix the wording of debug and error texts and the JSON inside session events. The length
 * header that precedes a payload on a stream plays no part here.
 */
#include <corvel/protocol/codec.hpp>

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvel::protocol {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;

// Bytes 0 to 15 in order, so a swapped or reversed id byte shows up in the expected hex.
SessionId counting_id() {
  SessionId id;
  for (std::uint8_t i = 0; i < 16; ++i) id.uuid.bytes[i] = i;
  return id;
}

// Must stay in step with kSampleIdHex below, which spells the same 16 bytes in the same order.
const SessionId kSampleId = *SessionId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
constexpr std::string_view kSampleIdHex = "0F 8F AD 5B D9 CB 46 9F A1 65 70 86 77 28 95 0E";

// Request encoding can fail, so a failure is reported here and an empty string returned, which
// then fails the caller's comparison as well. The streamed message is evaluated only when the
// check fails, so error() is not called on a result that holds a value.
std::string encode_hex(const ClientFrame& f) {
  auto bytes = encode_daemon_request(f);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? to_hex(*bytes) : std::string();
}

// Server frames encode without an error result, so there is nothing to unwrap.
std::string encode_hex(const ServerFrame& f) {
  return to_hex(encode_server_frame(f));
}

// ---- byte-level vectors ------------------------------------------------------------------

TEST(CodecVectors, ClientFrames) {
  // Id 1, request index 0, option marker 01, text length 0D (13), the text, then version 3.
  EXPECT_EQ(encode_hex(ClientFrame{1, request::Hello{"corvel-plugin", 3}}),
            "01 00 01 0D " + to_hex(bytes_of("corvel-plugin")) + " 03");
  // An absent name is the marker 00 alone, with no length after it.
  EXPECT_EQ(encode_hex(ClientFrame{1, request::Hello{std::nullopt, 3}}), "01 00 00 03");
  // Integers are varints, seven bits to a byte with the low group first: 200 is 72 + 1 * 128,
  // hence C8 01, while 40 fits in the single byte 28. The session id carries its own length, 10
  // (16).
  EXPECT_EQ(encode_hex(ClientFrame{9, request::Resize{counting_id(), 40, 200}}),
            "09 03 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 28 C8 01");
  // 300 is 44 + 2 * 128, so the id becomes AC 02.
  EXPECT_EQ(encode_hex(ClientFrame{300, request::Kill{kSampleId}}), "AC 02 04 10 " + std::string(kSampleIdHex));
  EXPECT_EQ(encode_hex(ClientFrame{2, request::Write{kSampleId, {0xFF, 0x00, 0x1B}}}),
            "02 02 10 " + std::string(kSampleIdHex) + " 03 FF 00 1B");
  EXPECT_EQ(encode_hex(ClientFrame{3, request::SetCwd{kSampleId, "/tmp"}}),
            "03 05 10 " + std::string(kSampleIdHex) + " 04 2F 74 6D 70");
  // Nine bytes carry 63 bits, which leaves one bit of the largest id for a tenth byte, 01.
  EXPECT_EQ(encode_hex(ClientFrame{std::numeric_limits<std::uint64_t>::max(), request::Kill{kSampleId}}),
            "FF FF FF FF FF FF FF FF FF 01 04 10 " + std::string(kSampleIdHex));
}

TEST(CodecVectors, SpawnRequestFieldsInOrder) {
  // Positional fields: cwd, rows, cols, shell, env, zdotdir, transcript_dir. The wire keeps this
  // order, so reordering the struct's members or the encoder's fields breaks these vectors.
  SpawnOpts bare{"/w", 24, 80, std::nullopt, {}, std::nullopt, "/t"};
  // Empty env is the count 0; absent shell and zdotdir are one 00 byte each.
  EXPECT_EQ(encode_hex(ClientFrame{4, request::Spawn{bare}}), "04 01 02 2F 77 18 50 00 00 00 02 2F 74");

  // With the optional fields present: 300 rows are AC 02, the shell is 01 then length 08, and env
  // is the count 02 followed by name and value pairs, where the empty value of B is a lone 00.
  SpawnOpts full{"/w", 300, 80, "/bin/zsh", {{"A", "1"}, {"B", ""}}, "/z", "/t"};
  EXPECT_EQ(encode_hex(ClientFrame{5, request::Spawn{full}}),
            "05 01 02 2F 77 AC 02 50 01 08 2F 62 69 6E 2F 7A 73 68 02 01 41 01 31 01 42 00 01 02 2F 7A 02 2F 74");
}

TEST(CodecVectors, ServerFrames) {
  // Frame index 0 for a reply, id 7, result index 0 for success, reply index 2 for Ack.
  EXPECT_EQ(encode_hex(server::Reply{7, reply::Ack{}}), "00 07 00 02");
  EXPECT_EQ(encode_hex(server::Reply{1, reply::Hello{3, 300}}), "00 01 00 00 03 AC 02");
  EXPECT_EQ(encode_hex(server::Reply{2, reply::Spawn{kSampleId}}), "00 02 00 01 10 " + std::string(kSampleIdHex));

  // Result index 1 marks an error, followed by the code (NotFound is 2) and the message with its
  // length.
  DaemonError err{DaemonErrorCode::NotFound, "gone"};
  EXPECT_EQ(encode_hex(server::Reply{5, std::unexpected(err)}), "00 05 01 02 04 67 6F 6E 65");

  // Frame index 1, event index 0, the id, then the JSON as a text of 15 (0F) bytes.
  server::Event ev{DaemonEvent{kSampleId, R"({"type":"bell"})"}};
  EXPECT_EQ(encode_hex(ev), "01 00 10 " + std::string(kSampleIdHex) + " 0F " + to_hex(bytes_of(R"({"type":"bell"})")));
}

TEST(CodecVectors, ErrorMessageThatIsNotUtf8StaysDecodable) {
  // The decoder refuses an error message that is not UTF-8, so the encoder has to replace the
  // stray FF with U+FFFD, bytes EF BF BD. Otherwise the client would lose the whole reply.
  ServerFrame f = server::Reply{1, std::unexpected(DaemonError{DaemonErrorCode::SpawnFailed, "bad \xFF path"})};
  auto back = decode_daemon_reply(encode_server_frame(f));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(std::get<server::Reply>(*back).result.error().message, "bad \xEF\xBF\xBD path");
}

TEST(CodecVectors, EncoderRefusesTextThatIsNotUtf8) {
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  const std::string bad = "/tmp/\xC3\x28";
  // Each case spoils one text and keeps the rest valid, so a refusal can only come from that text.
  // A new text field in a request needs its own case.
  const std::vector<DaemonRequest> cases = {
      request::SetCwd{kSampleId, bad},
      request::Spawn{SpawnOpts{bad, 1, 1, std::nullopt, {}, std::nullopt, "/t"}},
      request::Spawn{SpawnOpts{"/w", 1, 1, std::nullopt, {}, bad, "/t"}},
      request::Spawn{SpawnOpts{"/w", 1, 1, std::nullopt, {}, std::nullopt, bad}},
      request::Spawn{SpawnOpts{"/w", 1, 1, bad, {}, std::nullopt, "/t"}},
      request::Spawn{SpawnOpts{"/w", 1, 1, std::nullopt, {{"K", bad}}, std::nullopt, "/t"}},
      request::Hello{bad, 3},
  };
  for (const auto& req : cases) {
    auto r = encode_daemon_request(ClientFrame{1, req});
    // The index is that of the request kind, so the five Spawn cases print the same number.
    ASSERT_FALSE(r.has_value()) << "index " << req.index();
    EXPECT_EQ(r.error(), FrameError::codec(CodecErrorKind::InvalidEncodeValue));
    EXPECT_EQ(r.error().to_string(), "wire: Serialization failed: invalid value");
  }
  // Terminal input is bytes, not text.
  EXPECT_TRUE(encode_daemon_request(ClientFrame{1, request::Write{kSampleId, bytes_of(bad)}}).has_value());
}

// ---- round trips ---------------------------------------------------------------------------

TEST(CodecRoundTrip, EveryRequestKind) {
  // Values sit at the edges: 65535 is the largest 16-bit number, id 2^63 needs a tenth varint
  // byte, and empty data, an empty path and an environment entry with empty name and value must
  // not be dropped. Zero columns pass too, since the codec does not judge screen sizes.
  const std::vector<ClientFrame> frames = {
      {1, request::Hello{"corvel-plugin", 3}},
      {2, request::Hello{std::nullopt, 65535}},
      {3, request::Spawn{SpawnOpts{"/home/u/é", 65535, 0, "/bin/bash", {{"LANG", "C.UTF-8"}, {"", ""}}, "/z", "/t"}}},
      {4, request::Write{kSampleId, {}}},
      {5, request::Write{kSampleId, {0x80, 0xFF, 0x00}}},
      {6, request::Resize{kSampleId, 1, 65535}},
      {7, request::Kill{kSampleId}},
      {std::uint64_t{1} << 63, request::SetCwd{kSampleId, ""}},
  };
  for (const auto& f : frames) {
    auto bytes = encode_daemon_request(f);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode_client_frame(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Compares the whole frame, id included, and prints the bytes on a mismatch.
    EXPECT_EQ(*back, f) << to_hex(*bytes);
  }
}

TEST(CodecRoundTrip, EveryServerFrameKind) {
  // Covers both result branches, an empty error message and the largest 32-bit pid. The last event
  // holds text that is neither JSON nor UTF-8, which must come back unchanged because event text
  // is carried without a check.
  const std::vector<ServerFrame> frames = {
      server::Reply{1, reply::Hello{3, std::numeric_limits<std::uint32_t>::max()}},
      server::Reply{2, reply::Spawn{kSampleId}},
      server::Reply{3, reply::Ack{}},
      server::Reply{4, std::unexpected(DaemonError{DaemonErrorCode::InvalidRequest, ""})},
      server::Reply{5, std::unexpected(DaemonError{DaemonErrorCode::Internal, "x"})},
      server::Event{DaemonEvent{kSampleId, "{\"type\":\"pty_data\",\"bytes\":[255]}"}},
      server::Event{DaemonEvent{kSampleId, "\xFF not json"}},
  };
  for (const auto& f : frames) {
    auto bytes = encode_server_frame(f);
    auto back = decode_daemon_reply(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, f) << to_hex(bytes);
  }
}

// ---- what the decoders accept and refuse ---------------------------------------------------

struct DecodeCase {
  // Identifies the row in failure messages, since the payload alone is hard to recognise.
  const char* name;
  std::string payload;                  // hex
  std::optional<CodecErrorKind> error;  // nullopt: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// Separate fixture classes tie each table to one decoder, although both use the same row type.
class ClientFrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ClientFrameDecode, AcceptsOrRefuses) {
  const DecodeCase& c = GetParam();
  auto r = decode_client_frame(hex(c.payload));
  // A refusal must give exactly the listed kind, so a payload rejected for another reason still
  // fails the row.
  if (c.error) {
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), FrameError::codec(*c.error)) << r.error().debug();
  } else {
    EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
  }
}

// The length byte 10 followed by 16 id bytes, ready to be placed after a request index.
const std::string kId16 = "10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
// Nine varint bytes that each announce another, so whatever follows is the tenth byte.
const std::string kNineFF = "FF FF FF FF FF FF FF FF FF";

// Varints may be padded but must fit their type. FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535,
// so a last byte of 04 overflows 16 bits; a 32-bit index leaves four bits for its fifth byte and a
// 64-bit id one bit for its tenth. Bytes after a complete request are ignored. Huge lengths and
// counts must end as UnexpectedEnd, so they cannot be used to reserve memory before the data is
// seen.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientFrameDecode,
    ::testing::Values(
        DecodeCase{"hello", "01 00 00 03", std::nullopt},
        DecodeCase{"trailing bytes", "01 00 00 03 FF FF FF", std::nullopt},
        DecodeCase{"non-shortest id and index", "81 80 00 80 00 00 03", std::nullopt},
        DecodeCase{"u16 at its widest", "01 00 00 FF FF 03", std::nullopt},
        DecodeCase{"u16 third byte above 3", "01 00 00 FF FF 04", CodecErrorKind::BadVarint},
        DecodeCase{"u16 third byte continues", "01 00 00 FF FF 83 00", CodecErrorKind::BadVarint},
        DecodeCase{"u64 ten bytes ending 01", kNineFF + " 01 04 " + kId16, std::nullopt},
        DecodeCase{"u64 ten bytes ending 02", kNineFF + " 02 04 " + kId16, CodecErrorKind::BadVarint},
        DecodeCase{"u64 eleven bytes", kNineFF + " 81 00 04 " + kId16, CodecErrorKind::BadVarint},
        DecodeCase{"index fifth byte above 15", "01 80 80 80 80 10", CodecErrorKind::BadVarint},
        DecodeCase{"request index 6", "01 06", CodecErrorKind::InvalidDecodeValue},
        DecodeCase{"request index 128", "01 80 01", CodecErrorKind::InvalidDecodeValue},
        DecodeCase{"session id length 15", "01 04 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
                   CodecErrorKind::InvalidDecodeValue},
        DecodeCase{"session id length 17", "01 04 11 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
                   CodecErrorKind::InvalidDecodeValue},
        DecodeCase{"session id length 16 non-shortest", "01 04 90 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
                   std::nullopt},
        DecodeCase{"any 16 bytes are an id", "01 04 10 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", std::nullopt},
        DecodeCase{"option marker 2", "01 00 02 03", CodecErrorKind::InvalidOptionTag},
        DecodeCase{"client name not utf-8", "01 00 01 01 FF 03", CodecErrorKind::InvalidUtf8},
        DecodeCase{"set_cwd path not utf-8", "01 05 " + kId16 + " 02 C3 28", CodecErrorKind::InvalidUtf8},
        DecodeCase{"write data not utf-8", "01 02 " + kId16 + " 02 C3 28", std::nullopt},
        DecodeCase{"empty texts", "01 01 00 01 01 00 00 00 00", std::nullopt},
        DecodeCase{"empty payload", "", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"ends inside a varint", "01 00 00 FF", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"ends before a field", "01 00 00", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"ends inside a session id", "01 04 10 00 01 02", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"text length beyond payload", "01 00 01 05 61 62", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"huge text length", "01 00 01 " + kNineFF + " 01", CodecErrorKind::UnexpectedEnd},
        DecodeCase{"huge env count", "01 01 00 01 01 00 " + kNineFF + " 01 00 00", CodecErrorKind::UnexpectedEnd}));

// Same row type, run through the client's side of the codec.
class ServerFrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ServerFrameDecode, AcceptsOrRefuses) {
  const DecodeCase& c = GetParam();
  auto r = decode_daemon_reply(hex(c.payload));
  // As for client frames, the error kind is compared and not just the fact of a refusal.
  if (c.error) {
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), FrameError::codec(*c.error)) << r.error().debug();
  } else {
    EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
  }
}

// The pid has 32 bits, so its fifth byte may reach 0F and no further. Error codes end at 5, and an
// unknown code is refused instead of being mapped to a general one. Error messages must be UTF-8
// while event JSON is not inspected.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerFrameDecode,
    ::testing::Values(DecodeCase{"ack with trailing bytes", "00 07 00 02 00 01 02", std::nullopt},
                      DecodeCase{"pid at its widest", "00 01 00 00 03 FF FF FF FF 0F", std::nullopt},
                      DecodeCase{"pid fifth byte above 15", "00 01 00 00 03 FF FF FF FF 10", CodecErrorKind::BadVarint},
                      DecodeCase{"frame index 2", "02", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"result index 2", "00 01 02", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"reply index 3", "00 01 00 03", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"error code 5", "00 01 01 05 00", std::nullopt},
                      DecodeCase{"error code 6", "00 01 01 06 00", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"error message not utf-8", "00 01 01 02 01 FF", CodecErrorKind::InvalidUtf8},
                      DecodeCase{"event index 1", "01 01", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"event json not checked", "01 00 " + kId16 + " 02 FF FE", std::nullopt},
                      DecodeCase{"event id length 0", "01 00 00 00", CodecErrorKind::InvalidDecodeValue},
                      DecodeCase{"spawn reply cut short", "00 01 00 01 10 00", CodecErrorKind::UnexpectedEnd},
                      DecodeCase{"empty payload", "", CodecErrorKind::UnexpectedEnd}));

// The tables only show that wide varints are accepted; here the decoded numbers are checked, which
// would reveal lost high bits.
TEST(CodecDecode, WideVarintsKeepTheirValue) {
  auto hello = decode_client_frame(hex("01 00 00 FF FF 03"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::get<request::Hello>(hello->request).protocol_version, 65535);

  auto big = decode_client_frame(hex(kNineFF + " 01 04 " + kId16));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GE(big->id, std::uint64_t{1} << 63);

  // Padded forms of small numbers: 81 80 00 is 1, 80 00 is 0 and 83 00 is 3, so this equals the
  // shortest encoding of the same Hello.
  auto padded = decode_client_frame(hex("81 80 00 80 00 00 83 00"));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, (ClientFrame{1, request::Hello{std::nullopt, 3}}));
}

// ---- texts ---------------------------------------------------------------------------------

TEST(CodecTexts, ReplyDebugForms) {
  // Kinds with fields print them in braces, while Ack prints its bare name.
  EXPECT_EQ(debug_string(reply::Hello{3, 300}), "Hello { protocol_version: 3, daemon_pid: 300 }");
  EXPECT_EQ(debug_string(reply::Spawn{kSampleId}),
            "Spawn { session_id: SessionId(0f8fad5b-d9cb-469f-a165-70867728950e) }");
  EXPECT_EQ(debug_string(reply::Ack{}), "Ack");
}

TEST(CodecTexts, ErrorCodesAndErrors) {
  // Indexed by the numeric error code, so the order must match the enum and there must be a name
  // for each code up to kLastDaemonErrorCode.
  const char* names[] = {"InvalidRequest", "ProtocolMismatch", "NotFound", "SpawnFailed", "Io", "Internal"};
  for (std::uint8_t i = 0; i <= kLastDaemonErrorCode; ++i) {
    EXPECT_EQ(daemon_error_code_name(static_cast<DaemonErrorCode>(i)), names[i]);
  }
  EXPECT_EQ((DaemonError{DaemonErrorCode::ProtocolMismatch, "unsupported protocol version 2"}).to_string(),
            "ProtocolMismatch: unsupported protocol version 2");
}

TEST(CodecTexts, FrameErrorForms) {
  // One more than 2^24. No underlying error exists here, so source() is empty, whereas the codec
  // and io forms return the inner text without the "wire: " or "io: " prefix.
  auto too_large = FrameError::too_large(16777217);
  EXPECT_EQ(too_large.to_string(), "frame too large: 16777217 bytes");
  EXPECT_EQ(too_large.debug(), "FrameTooLarge(16777217)");
  EXPECT_EQ(too_large.source(), std::nullopt);

  auto end = FrameError::codec(CodecErrorKind::UnexpectedEnd);
  EXPECT_EQ(end.to_string(), "wire: Hit the end of buffer, expected more data");
  EXPECT_EQ(end.debug(), "Codec(UnexpectedEnd)");
  EXPECT_EQ(end.source(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(FrameError::codec(CodecErrorKind::InvalidUtf8).to_string(), "wire: Tried to parse invalid utf-8");
  EXPECT_EQ(FrameError::codec(CodecErrorKind::InvalidOptionTag).to_string(),
            "wire: Found an Option discriminant that wasn't 0 or 1");

  auto eof = FrameError::io(IoError::unexpected_eof());
  EXPECT_EQ(eof.to_string(), "io: early eof");
  EXPECT_EQ(eof.source(), "early eof");
  // Both the number 104 and the message are those of Linux.
  auto reset = FrameError::os(ECONNRESET);
  EXPECT_EQ(reset.to_string(), "io: Connection reset by peer (os error 104)");
  EXPECT_EQ(reset.debug(), "Io(Os { code: 104, message: \"Connection reset by peer\" })");
}

TEST(DaemonEventTest, SessionEventCarriesTheDaemonRoadJson) {
  auto bell = DaemonEvent::session_event(kSampleId, core::event::Bell{});
  ASSERT_TRUE(bell.has_value());
  EXPECT_EQ(bell->session_id, kSampleId);
  EXPECT_EQ(bell->json, R"({"type":"bell"})");

  // A missing exit code is written as null; the key is not left out.
  auto exited = DaemonEvent::session_event(kSampleId, core::event::Exited{std::nullopt});
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->json, R"({"type":"exited","code":null})");

  core::CommandBlock block;
  // A path that is not UTF-8 makes the whole conversion fail. It is not patched with a replacement
  // character as an error message is.
  block.cwd = "/tmp/\xFF";
  auto bad = DaemonEvent::session_event(kSampleId, core::event::BlockStarted{block});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace corvel::protocol
