#pragma once

// The VT500-series transition table, built at compile time. One byte per (state, input):
// the low nibble is the action, the high nibble the next state.

#include <corvel/core/parser.hpp>

#include <array>
#include <cstdint>

namespace corvel::core::vt {

using S = Parser::State;

enum Act : std::uint8_t {
  kNone = 0,
  kPrint,    // ground 0x20..0x7F
  kExecute,  // C0 controls
  kCollect,  // intermediates and private markers
  kParam,    // digits, ':' and ';'
  kEscDispatch,
  kCsiDispatch,
  kOscPut,
  kOscEndBel,    // BEL ends the OSC string
  kOscEndEsc,    // ESC ends the OSC string (the start of ST), then the escape state
  kUtf8,         // a byte >= 0x80 in the ground state
  kEnterEscape,  // clear, then the escape state
  kEnterCsi,     // clear, then CSI entry
  kEnterDcs,     // clear, then DCS entry
  kEnterOsc,     // start an OSC string
  kCancel,       // CAN / SUB: drop what was collected, back to ground
};
static_assert(kCancel < 16);

constexpr std::uint8_t pack(Act a, S s) {
  return std::uint8_t(a | (std::uint8_t(s) << 4));
}

constexpr std::size_t kTableStates = std::size_t(S::Utf8);  // Utf8 is decoded outside the table
static_assert(kTableStates <= 16);

using Table = std::array<std::array<std::uint8_t, 256>, kTableStates>;

constexpr void range(std::array<std::uint8_t, 256>& row, int lo, int hi, Act a, S s) {
  for (int b = lo; b <= hi; ++b) row[std::size_t(b)] = pack(a, s);
}

// C0 controls execute in place in the states that keep collecting (ground, escape, CSI).
constexpr void c0_execute(std::array<std::uint8_t, 256>& row, S self) {
  range(row, 0x00, 0x17, kExecute, self);
  row[0x19] = pack(kExecute, self);
  range(row, 0x1C, 0x1F, kExecute, self);
}
constexpr void c0_ignore(std::array<std::uint8_t, 256>& row, S self) {
  range(row, 0x00, 0x17, kNone, self);
  row[0x19] = pack(kNone, self);
  range(row, 0x1C, 0x1F, kNone, self);
}
// Transitions from anywhere. Bytes 0x80..0xFF outside the ground state carry no meaning for
// us (raw C1 controls are UTF-8 continuation bytes here) and are ignored unless a state says
// otherwise.
constexpr void anywhere(std::array<std::uint8_t, 256>& row, S self) {
  row[0x18] = pack(kCancel, S::Ground);
  row[0x1A] = pack(kCancel, S::Ground);
  row[0x1B] = pack(kEnterEscape, S::Escape);
  range(row, 0x80, 0xFF, kNone, self);
}

constexpr Table build_table() {
  Table t{};
  for (std::size_t i = 0; i < kTableStates; ++i) {
    S self = S(i);
    range(t[i], 0x00, 0xFF, kNone, self);
    anywhere(t[i], self);
  }
  {
    auto& r = t[std::size_t(S::Ground)];
    c0_execute(r, S::Ground);
    range(r, 0x20, 0x7F, kPrint, S::Ground);
    range(r, 0x80, 0xFF, kUtf8, S::Ground);
  }
  {
    auto& r = t[std::size_t(S::Escape)];
    c0_execute(r, S::Escape);
    range(r, 0x20, 0x2F, kCollect, S::EscapeIntermediate);
    range(r, 0x30, 0x7E, kEscDispatch, S::Ground);
    r['P'] = pack(kEnterDcs, S::DcsEntry);
    r['X'] = pack(kNone, S::SosPmApcString);
    r['^'] = pack(kNone, S::SosPmApcString);
    r['_'] = pack(kNone, S::SosPmApcString);
    r['['] = pack(kEnterCsi, S::CsiEntry);
    r[']'] = pack(kEnterOsc, S::OscString);
  }
  {
    auto& r = t[std::size_t(S::EscapeIntermediate)];
    c0_execute(r, S::EscapeIntermediate);
    range(r, 0x20, 0x2F, kCollect, S::EscapeIntermediate);
    range(r, 0x30, 0x7E, kEscDispatch, S::Ground);
  }
  {
    auto& r = t[std::size_t(S::CsiEntry)];
    c0_execute(r, S::CsiEntry);
    range(r, 0x20, 0x2F, kCollect, S::CsiIntermediate);
    range(r, 0x30, 0x3B, kParam, S::CsiParam);
    range(r, 0x3C, 0x3F, kCollect, S::CsiParam);
    range(r, 0x40, 0x7E, kCsiDispatch, S::Ground);
  }
  {
    auto& r = t[std::size_t(S::CsiParam)];
    c0_execute(r, S::CsiParam);
    range(r, 0x20, 0x2F, kCollect, S::CsiIntermediate);
    range(r, 0x30, 0x3B, kParam, S::CsiParam);
    range(r, 0x3C, 0x3F, kNone, S::CsiIgnore);
    range(r, 0x40, 0x7E, kCsiDispatch, S::Ground);
  }
  {
    auto& r = t[std::size_t(S::CsiIntermediate)];
    c0_execute(r, S::CsiIntermediate);
    range(r, 0x20, 0x2F, kCollect, S::CsiIntermediate);
    range(r, 0x30, 0x3F, kNone, S::CsiIgnore);
    range(r, 0x40, 0x7E, kCsiDispatch, S::Ground);
  }
  {
    auto& r = t[std::size_t(S::CsiIgnore)];
    c0_execute(r, S::CsiIgnore);
    range(r, 0x40, 0x7E, kNone, S::Ground);
  }
  // Device-control strings have no effect here, so the DCS states only track where the
  // string ends; hook, put and unhook are not needed.
  {
    auto& r = t[std::size_t(S::DcsEntry)];
    c0_ignore(r, S::DcsEntry);
    range(r, 0x20, 0x2F, kNone, S::DcsIntermediate);
    range(r, 0x30, 0x39, kNone, S::DcsParam);
    r[0x3A] = pack(kNone, S::DcsIgnore);
    r[0x3B] = pack(kNone, S::DcsParam);
    range(r, 0x3C, 0x3F, kNone, S::DcsParam);
    range(r, 0x40, 0x7E, kNone, S::DcsPassthrough);
  }
  {
    auto& r = t[std::size_t(S::DcsParam)];
    c0_ignore(r, S::DcsParam);
    range(r, 0x20, 0x2F, kNone, S::DcsIntermediate);
    range(r, 0x30, 0x39, kNone, S::DcsParam);
    r[0x3A] = pack(kNone, S::DcsIgnore);
    r[0x3B] = pack(kNone, S::DcsParam);
    range(r, 0x3C, 0x3F, kNone, S::DcsIgnore);
    range(r, 0x40, 0x7E, kNone, S::DcsPassthrough);
  }
  {
    auto& r = t[std::size_t(S::DcsIntermediate)];
    c0_ignore(r, S::DcsIntermediate);
    range(r, 0x20, 0x2F, kNone, S::DcsIntermediate);
    range(r, 0x30, 0x3F, kNone, S::DcsIgnore);
    range(r, 0x40, 0x7E, kNone, S::DcsPassthrough);
  }
  // DcsPassthrough, DcsIgnore and SosPmApcString consume everything up to ESC, CAN or SUB.
  {
    auto& r = t[std::size_t(S::OscString)];
    c0_ignore(r, S::OscString);
    r[0x07] = pack(kOscEndBel, S::Ground);
    r[0x18] = pack(kCancel, S::Ground);
    r[0x1A] = pack(kCancel, S::Ground);
    r[0x1B] = pack(kOscEndEsc, S::Escape);
    range(r, 0x20, 0xFF, kOscPut, S::OscString);
  }
  return t;
}

inline constexpr Table kTable = build_table();

constexpr Act action_of(std::uint8_t packed) {
  return Act(packed & 0x0F);
}
constexpr S state_of(std::uint8_t packed) {
  return S(packed >> 4);
}

// Compile-time checks of a few transitions that matter most.
static_assert(action_of(kTable[0]['A']) == kPrint);
static_assert(state_of(kTable[std::size_t(S::Escape)]['[']) == S::CsiEntry);
static_assert(action_of(kTable[std::size_t(S::CsiParam)]['m']) == kCsiDispatch);
static_assert(action_of(kTable[std::size_t(S::OscString)][0xC3]) == kOscPut);
static_assert(state_of(kTable[std::size_t(S::SosPmApcString)][0x1B]) == S::Escape);

}  // namespace corvel::core::vt
