/*
 * Describes a colour as a name and an alpha, in a plain value that can be built at compile time,
 * copied and compared.
 */
#pragma once

#include <cstdint>

namespace mv {

// A system colour by name, with an alpha. The platform decides the exact shade of each name.
struct Color {
  enum class Name : uint8_t { kWhite, kBlack, kClear, kRed, kOrange, kGray, kBlue, kGreen, kYellow };
  Name name = Name::kWhite;
  double alpha = 1;

  // The braces fill the members in declaration order, so name must stay ahead of alpha.
  static constexpr Color white(double alpha = 1) { return {Name::kWhite, alpha}; }
  static constexpr Color clear() { return {Name::kClear, 0}; }
  static constexpr Color systemRed(double alpha = 1) { return {Name::kRed, alpha}; }
  static constexpr Color systemOrange(double alpha = 1) { return {Name::kOrange, alpha}; }
  static constexpr Color systemGray(double alpha = 1) { return {Name::kGray, alpha}; }
  static constexpr Color systemBlue(double alpha = 1) { return {Name::kBlue, alpha}; }
  static constexpr Color systemGreen(double alpha = 1) { return {Name::kGreen, alpha}; }
  static constexpr Color systemYellow(double alpha = 1) { return {Name::kYellow, alpha}; }
  // Replaces the alpha and does not scale it: systemRed(0.5).withAlpha(0.5) has alpha 0.5.
  constexpr Color withAlpha(double a) const { return {name, a}; }

  // Alphas are compared exactly, so white(0.1) and white(0.3) are different colours.
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace mv
