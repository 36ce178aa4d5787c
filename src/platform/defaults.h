#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

// The user's per-application settings store. Values are typed: a value stored with another
// type than the one asked for reads as missing. A value written is read back unchanged. A
// store that people also edit by hand may read a value they wrote without a type as the type
// asked for, when it reads as one.
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<bool> boolForKey(std::string_view key) = 0;
  virtual std::optional<double> doubleForKey(std::string_view key) = 0;
  virtual std::optional<std::string> stringForKey(std::string_view key) = 0;
  virtual void setBool(std::string_view key, bool value) = 0;
  virtual void setDouble(std::string_view key, double value) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  // A write the store could not keep still reads back for the life of the store; `observer`
  // is then told, on the writing thread, in a short message for the user. A store whose writes
  // cannot fail never calls it.
  virtual void observeWriteFailures(std::function<void(const std::string& message)> observer) { (void)observer; }
};

}  // namespace mv
