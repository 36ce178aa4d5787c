/*
 * Translates between the scenario format's numbers and names and the program's keys, modifiers and
 * events. keyForCode and codeOfKey search kKeyCodes in opposite directions, so one row serves both
 * the reading and the printing of a key. flagBits and eventName go one way only, from program
 * values to what the trace shows.
 */
#include "platform/sim/scenario_codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mv::sim {

namespace {

// The key codes of a US layout's keys as scenarios give them.
constexpr std::array<std::pair<Key, uint16_t>, 50> kKeyCodes{{
    {Key::kA, 0},          {Key::kS, 1},        {Key::kD, 2},         {Key::kF, 3},         {Key::kH, 4},
    {Key::kG, 5},          {Key::kZ, 6},        {Key::kX, 7},         {Key::kC, 8},         {Key::kV, 9},
    {Key::kB, 11},         {Key::kQ, 12},       {Key::kW, 13},        {Key::kE, 14},        {Key::kR, 15},
    {Key::kY, 16},         {Key::kT, 17},       {Key::k1, 18},        {Key::k2, 19},        {Key::k3, 20},
    {Key::k4, 21},         {Key::k6, 22},       {Key::k5, 23},        {Key::k9, 25},        {Key::k7, 26},
    {Key::k8, 28},         {Key::k0, 29},       {Key::kO, 31},        {Key::kU, 32},        {Key::kI, 34},
    {Key::kP, 35},         {Key::kL, 37},       {Key::kJ, 38},        {Key::kK, 40},        {Key::kN, 45},
    {Key::kM, 46},         {Key::kReturn, 36},  {Key::kTab, 48},      {Key::kSpace, 49},    {Key::kBackspace, 51},
    {Key::kEscape, 53},    {Key::kDelete, 117}, {Key::kHome, 115},    {Key::kEnd, 119},     {Key::kPageUp, 116},
    {Key::kPageDown, 121}, {Key::kLeft, 123},   {Key::kRight, 124},   {Key::kDown, 125},    {Key::kUp, 126},
}};

// Each modifier has a single bit of its own, so flagBits can join them with | and different sets
// of these modifiers give different numbers.
constexpr std::array<std::pair<Modifier, uint64_t>, 5> kFlagBits{{
    {Modifier::kShift, 0x20000},
    {Modifier::kCtrl, 0x40000},
    {Modifier::kAlt, 0x80000},
    {Modifier::kCommand, 0x100000},
    {Modifier::kSuper, 0x1000000},
}};

}  // namespace

std::optional<Key> keyForCode(int64_t code) {
  // The comparison is made in 64 bits, so a large code is not cut down to the table's width: 65536
  // finds nothing instead of matching 0. Code 10 has no row and gives nullopt too.
  auto it = std::find_if(kKeyCodes.begin(), kKeyCodes.end(), [code](const auto& entry) { return entry.second == code; });
  if (it == kKeyCodes.end()) return std::nullopt;
  return it->first;
}

int64_t codeOfKey(std::optional<Key> key) {
  // 0 is also the code of Key::kA, so the number alone does not tell that key from a missing one.
  if (!key) return 0;
  auto it = std::find_if(kKeyCodes.begin(), kKeyCodes.end(), [key](const auto& entry) { return entry.first == *key; });
  return it->second;
}

// Shift and Command together give 0x20000 | 0x100000 = 0x120000; an empty set gives 0.
uint64_t flagBits(Modifiers modifiers) {
  uint64_t bits = 0;
  for (const auto& [modifier, bit] : kFlagBits) {
    if (modifiers.has(modifier)) bits |= bit;
  }
  return bits;
}

// The button matters only for the three mouse kinds, where right and middle both print as other-.
std::string eventName(EventKind kind, Button button) {
  const bool left = button == Button::kLeft;
  switch (kind) {
    case EventKind::kButtonDown: return left ? "left-down" : "other-down";
    case EventKind::kButtonUp: return left ? "left-up" : "other-up";
    case EventKind::kDrag: return left ? "left-dragged" : "other-dragged";
    case EventKind::kKeyDown: return "key-down";
    case EventKind::kKeyUp: return "key-up";
    case EventKind::kTapStalled: return "tap-disabled-timeout";
    case EventKind::kTapPreempted: return "tap-disabled-user";
    case EventKind::kNone: break;
  }
  return "none";
}

}  // namespace mv::sim
