#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mv {

class LocaleService {
 public:
  virtual ~LocaleService() = default;
  // The identifier of the user's current locale ("en_US"), worked out afresh at each call.
  virtual std::string currentIdentifier() = 0;
  // The current locale's display name for a locale identifier, if it has one.
  virtual std::optional<std::string> displayName(std::string_view identifier) = 0;
};

}  // namespace mv
