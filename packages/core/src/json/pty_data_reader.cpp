#include <corvel/core/json.hpp>

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define CORVEL_PTY_DATA_SSSE3 1
#endif

namespace corvel::core {

namespace {

constexpr std::string_view kPtyDataHead = "{\"type\":\"pty_data\",\"bytes\":[";

// One number at a time from `p`, the start of a number, to `end`, the closing bracket.
bool read_pty_numbers(const char* p, const char* end, char*& out) {
  auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  for (;;) {
    if (p == end || !digit(*p)) return false;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (p != end && digit(*p)) {
      if (v == 0) return false;  // leading zero
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (p != end && digit(*p)) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 255 || (p != end && digit(*p))) return false;
      }
    }
    *out++ = static_cast<char>(v);
    if (p == end) return true;
    if (*p++ != ',') return false;
  }
}

#ifdef CORVEL_PTY_DATA_SSSE3

// For each 8-bit mask: the positions of its set bits, in order, and how many there are.
struct PtyPackTable {
  alignas(16) std::uint8_t index[256][16];
  std::uint8_t count[256];
};

constexpr PtyPackTable make_pty_pack_table() {
  PtyPackTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int b = 0; b < 8; ++b)
      if (m & (1 << b)) t.index[m][n++] = static_cast<std::uint8_t>(b);
    t.count[m] = static_cast<std::uint8_t>(n);
  }
  return t;
}

constexpr PtyPackTable kPtyPack = make_pty_pack_table();

// The digit values (character - '0') and the digit flags of the 16 characters before a chunk.
struct PtyDigitsBehind {
  __m128i value, digit;
};

__attribute__((target("ssse3"))) inline __m128i pty_digit_flags(__m128i value) {
  return _mm_cmpeq_epi8(_mm_min_epu8(value, _mm_set1_epi8(9)), value);
}

// Sixteen characters at `p`, every comma among them ending a number that is written out. Each
// rule is checked where it can be seen looking back at most three characters, so a number
// split between two chunks is read whole at its comma. False on any character that breaks the
// exact form; nothing is written then.
__attribute__((target("ssse3"))) inline bool read_pty_chunk(const char* p, PtyDigitsBehind& behind, char*& out) {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d0 = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  const __m128i g0 = pty_digit_flags(d0);
  // The character one, two and three places back.
  const __m128i d1 = _mm_alignr_epi8(d0, behind.value, 15), g1 = _mm_alignr_epi8(g0, behind.digit, 15);
  const __m128i d2 = _mm_alignr_epi8(d0, behind.value, 14), g2 = _mm_alignr_epi8(g0, behind.digit, 14);
  const __m128i d3 = _mm_alignr_epi8(d0, behind.value, 13), g3 = _mm_alignr_epi8(g0, behind.digit, 13);
  behind = {d0, g0};
  const __m128i comma = _mm_cmpeq_epi8(text, _mm_set1_epi8(','));
  const __m128i zero = _mm_setzero_si128();

  __m128i bad = _mm_andnot_si128(_mm_or_si128(g0, comma), _mm_set1_epi8(-1));            // not a digit or comma
  bad = _mm_or_si128(bad, _mm_andnot_si128(g1, comma));                                  // empty number
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_and_si128(g0, g1), _mm_and_si128(g2, g3)));  // four digits
  const __m128i zero_first = _mm_andnot_si128(g2, _mm_and_si128(g1, _mm_cmpeq_epi8(d1, zero)));
  bad = _mm_or_si128(bad, _mm_and_si128(zero_first, g0));  // leading zero

  // At each comma: ones, tens where the number has them, hundreds where it has them.
  const __m128i tens = _mm_and_si128(d2, g2);
  const __m128i hundreds = _mm_and_si128(d3, _mm_and_si128(g2, g3));
  const __m128i weights = _mm_set1_epi16(100 | (10 << 8));
  const __m128i lo =
      _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(hundreds, tens), weights), _mm_unpacklo_epi8(d1, zero));
  const __m128i hi =
      _mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(hundreds, tens), weights), _mm_unpackhi_epi8(d1, zero));
  const __m128i max = _mm_set1_epi16(255);
  const __m128i over = _mm_packs_epi16(_mm_cmpgt_epi16(lo, max), _mm_cmpgt_epi16(hi, max));
  bad = _mm_or_si128(bad, _mm_and_si128(over, comma));
  if (_mm_movemask_epi8(bad) != 0) return false;

  // The values at the commas, packed together eight positions at a time. Each store writes 8
  // bytes; the caller leaves room past the last.
  const __m128i values = _mm_packus_epi16(lo, hi);
  const auto at = static_cast<unsigned>(_mm_movemask_epi8(comma));
  const unsigned low = at & 0xFF, high = at >> 8;
  auto index = [](unsigned m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kPtyPack.index[m])); };
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, index(low)));
  out += kPtyPack.count[low];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_srli_si128(values, 8), index(high)));
  out += kPtyPack.count[high];
  return true;
}

// Whole chunks while more than 16 characters are left; returns where the number the chunks
// left open starts, or nullptr on a fault. `p` has the head before it.
__attribute__((target("ssse3"))) const char* read_pty_chunks(const char* p, const char* end, char*& out) {
  if (end - p <= 16) return p;
  const __m128i before = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 16)), _mm_set1_epi8('0'));
  PtyDigitsBehind behind{before, pty_digit_flags(before)};
  const char* q = p;
  for (; end - q > 16; q += 16)
    if (!read_pty_chunk(q, behind, out)) return nullptr;
  // The chunks passed only digits and commas, a comma at least every four characters.
  while (q[-1] != ',') --q;
  return q;
}

bool pty_reader_has_ssse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

#endif

}  // namespace

bool read_daemon_pty_data(std::string_view text, std::string& bytes) {
  static_assert(kPtyDataHead.size() >= 16, "the chunked reader looks 16 characters back");
  if (!text.starts_with(kPtyDataHead) || !text.ends_with("]}")) return false;
  const std::size_t keep = bytes.size();
  const char* p = text.data() + kPtyDataHead.size();
  const char* end = text.data() + text.size() - 2;
  if (p == end) return true;
  // Every byte takes a digit and, but for the last, a comma: room made once (and 8 more for the
  // chunked reader's stores, none of it filled first), written through a pointer, cut to what
  // was written; to what was there before if the text is not the exact form.
  bool ok = false;
  bytes.resize_and_overwrite(keep + static_cast<std::size_t>(end - p) / 2 + 1 + 8, [&](char* data, std::size_t) {
    char* out = data + keep;
#ifdef CORVEL_PTY_DATA_SSSE3
    if (pty_reader_has_ssse3()) p = read_pty_chunks(p, end, out);
#endif
    ok = p && read_pty_numbers(p, end, out);
    return ok ? static_cast<std::size_t>(out - data) : keep;
  });
  return ok;
}

}  // namespace corvel::core
