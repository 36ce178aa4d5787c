// Arbitrary stored values of every type under every key. Reading a setting never throws: it gives
// the stored value when that has the setting's type, and the default for a value of another type
// or none. The program then starts on those settings, builds its menu and takes a middle-button
// hold with whatever hold time is stored.
//
// The input is a list of records separated by 0x1E: a key byte (the nine settings, or a name of
// its own: "NAME=" then the value), a type byte (bool, double, string) and the value: for a bool
// the low bit of its first byte, for a double its first eight bytes as they lie in memory (any
// bit pattern: NaN, infinities, subnormals), for a string the bytes as they are. The current
// locale's identifier is the last record when that has the key byte 0xFF.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "app/controller.h"
#include "fuzz_support.h"
#include "platform/sim/scenario_runner.h"
#include "settings/prefs.h"

namespace {

using namespace mv;
using fuzz::expect;

constexpr const char* kKeys[] = {"enabled",     "clickToFocus", "addSpace",   "onDevice", "sounds",
                                 "clipHistory", "holdDelay",    "insertMode", "localeID"};
constexpr const char* kSwitches[] = {"enabled", "clickToFocus", "addSpace", "onDevice", "sounds", "clipHistory"};

bool same(const sim::DefaultsValue& a, double b) {
  const double* d = std::get_if<double>(&a);
  return d && std::memcmp(d, &b, sizeof b) == 0;
}

std::map<std::string, sim::DefaultsValue> parse(std::string_view input, std::string& locale) {
  std::map<std::string, sim::DefaultsValue> stored;
  for (std::string_view record : fuzz::split(input, fuzz::kRecord)) {
    if (record.size() < 2) continue;
    const auto keyByte = static_cast<uint8_t>(record[0]);
    std::string_view value = record.substr(2);
    if (keyByte == 0xFF) {
      locale = std::string(value);
      continue;
    }
    std::string key;
    if (keyByte % 10 < 9) {
      key = kKeys[keyByte % 10];
    } else {
      size_t eq = value.find('=');
      key = std::string(value.substr(0, eq));
      value = eq == std::string_view::npos ? std::string_view{} : value.substr(eq + 1);
    }
    switch (static_cast<uint8_t>(record[1]) % 3) {
      case 0: stored.insert_or_assign(key, !value.empty() && (value[0] & 1)); break;
      case 1: {
        double d = 0;
        if (!value.empty()) std::memcpy(&d, value.data(), std::min(value.size(), sizeof d));
        stored.insert_or_assign(key, d);
        break;
      }
      default: stored.insert_or_assign(key, std::string(value));
    }
  }
  return stored;
}

void checkReads(const std::map<std::string, sim::DefaultsValue>& stored, const std::string& locale) {
  sim::SimDefaults store;
  sim::SimLocale current;
  current.current = locale;
  for (const auto& [key, value] : stored) store.set(key, value);
  const Prefs prefs(store, current);
  auto find = [&](const char* key) -> const sim::DefaultsValue* {
    auto it = stored.find(key);
    return it == stored.end() ? nullptr : &it->second;
  };
  for (const char* key : kSwitches) {
    const sim::DefaultsValue* v = find(key);
    const bool* b = v ? std::get_if<bool>(v) : nullptr;
    expect(prefs.flag(key) == (b ? *b : true), std::string("switch ") + key);
  }
  expect(prefs.enabled() == prefs.flag("enabled") && prefs.clickToFocus() == prefs.flag("clickToFocus") &&
             prefs.addSpace() == prefs.flag("addSpace") && prefs.onDevice() == prefs.flag("onDevice") &&
             prefs.sounds() == prefs.flag("sounds") && prefs.clipHistory() == prefs.flag("clipHistory"),
         "a named switch reads otherwise than its flag");
  const sim::DefaultsValue* hold = find("holdDelay");
  expect(hold && std::holds_alternative<double>(*hold) ? same(*hold, prefs.holdDelay()) : prefs.holdDelay() == 0.35,
         "holdDelay");
  const sim::DefaultsValue* mode = find("insertMode");
  const std::string* m = mode ? std::get_if<std::string>(mode) : nullptr;
  expect(prefs.insertMode() == (m ? *m : "paste"), "insertMode");
  const sim::DefaultsValue* id = find("localeID");
  const std::string* l = id ? std::get_if<std::string>(id) : nullptr;
  expect(prefs.localeID() == (l ? *l : locale), "localeID");
}

// At most one entry of each submenu is checked.
void checkMenu(const Menu& menu) {
  for (const MenuItem& item : menu.items) {
    if (!item.submenu) continue;
    int checked = 0;
    for (const MenuItem& sub : item.submenu->items) checked += sub.checked;
    expect(checked <= 1, item.title + " has " + std::to_string(checked) + " entries checked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string locale = "en_US";
  const auto stored = parse(std::string_view(reinterpret_cast<const char*>(data), size), locale);
  checkReads(stored, locale);

  std::ostream nowhere(nullptr);
  sim::ScenarioRunner runner(nowhere);
  sim::SimPlatform& platform = runner.platform();
  for (const auto& [key, value] : stored) platform.defaultsStore.set(key, value);
  platform.localeService.current = locale;
  // Two supported locales, unless the current one is en-US itself ("-" and "_" alike).
  std::string underscored = locale;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  platform.speechService.locales = {"en-US"};
  if (underscored != "en_US") platform.speechService.locales.push_back(locale);
  for (const char* line : {"0 middle-down 100 100", "1 final \"words\"", "1.5 middle-up 100 100", "2 final \"words\"",
                           "2.1 menu \"Show key palette\"", "5 end"}) {
    try {
      runner.runLine(line);
    } catch (const sim::ScenarioError&) {
      // A result with no recording made yet, when the stored hold time has not passed.
    }
  }
  checkMenu(*platform.statusBarService.item->menu);
  return 0;
}
