/*
 * Holds the getters whose fallback differs from the switches' shared true; each falls back only
 * when the store has no value.
 */
#include "settings/prefs.h"

namespace mv {

double Prefs::holdDelay() const { return d_.doubleForKey("holdDelay").value_or(0.35); }

std::string Prefs::insertMode() const {
  if (auto v = d_.stringForKey("insertMode")) return *v;
  return "paste";
}

std::string Prefs::localeID() const {
  if (auto v = d_.stringForKey("localeID")) return *v;
  return locale_.currentIdentifier();
}

}  // namespace mv
