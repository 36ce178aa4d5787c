#pragma once

#include <string>

#include "platform/defaults.h"
#include "platform/locale.h"

namespace mv {

// The nine user settings. Nothing is cached and nothing is registered with the store: every
// getter reads the store afresh and applies its default, so a change takes effect at the next
// use. Setters write through at once; no key is ever removed.
class Prefs {
 public:
  Prefs(Defaults& store, LocaleService& locale) : d_(store), locale_(locale) {}

  // Master switch of the middle-button gestures and the chord. Default true.
  bool enabled() const { return flag("enabled"); }
  void setEnabled(bool v) { d_.setBool("enabled", v); }
  // Seconds the middle button must be held before a recording starts, returned exactly as
  // stored (no bounds). Default 0.35.
  double holdDelay() const;
  void setHoldDelay(double v) { d_.setDouble("holdDelay", v); }
  // "type" types keystrokes; every other value means paste. Default "paste".
  std::string insertMode() const;
  void setInsertMode(const std::string& v) { d_.setString("insertMode", v); }
  bool clickToFocus() const { return flag("clickToFocus"); }
  void setClickToFocus(bool v) { d_.setBool("clickToFocus", v); }
  bool addSpace() const { return flag("addSpace"); }
  void setAddSpace(bool v) { d_.setBool("addSpace", v); }
  bool onDevice() const { return flag("onDevice"); }
  void setOnDevice(bool v) { d_.setBool("onDevice", v); }
  bool sounds() const { return flag("sounds"); }
  void setSounds(bool v) { d_.setBool("sounds", v); }
  bool clipHistory() const { return flag("clipHistory"); }
  void setClipHistory(bool v) { d_.setBool("clipHistory", v); }
  // The speech locale; when nothing is stored, the current locale's identifier at the moment
  // of the read (never written back). A stored empty string is returned as stored.
  std::string localeID() const;
  void setLocaleID(const std::string& v) { d_.setString("localeID", v); }
  // The speech model in use, as the speech service names it; empty: its default.
  std::string speechModel() const { return d_.stringForKey("speechModel").value_or(""); }
  void setSpeechModel(const std::string& v) { d_.setString("speechModel", v); }

  // Names of the six switches, for code that treats them alike.
  bool flag(const char* key) const { return d_.boolForKey(key).value_or(true); }
  void setFlag(const char* key, bool v) { d_.setBool(key, v); }

 private:
  Defaults& d_;
  LocaleService& locale_;
};

}  // namespace mv
