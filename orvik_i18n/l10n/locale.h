#pragma once
// A locale as the catalogs see it, and the interface through which the
// application obtains the catalog of a type for a locale.

#include <toolkit/future.h>

#include <memory>
#include <string>

namespace orvik_i18n {

// Codes as the platform gives them: language "zh", script "Hant", country
// "TW". An empty code is a missing one.
struct Locale {
  std::string languageCode;
  std::string countryCode;
  std::string scriptCode;

  // "zh", "zh_TW", "zh_Hant_TW": the form error messages quote.
  std::string toString() const {
    std::string text = languageCode;
    if (!scriptCode.empty()) text += "_" + scriptCode;
    if (!countryCode.empty()) text += "_" + countryCode;
    return text;
  }
};

// Supplies the catalog of type T for a locale. The application asks
// isSupported before load, and shouldReload when a new delegate takes the
// place of an old one.
template <class T>
class LocalizationsDelegate {
 public:
  constexpr LocalizationsDelegate() = default;
  virtual ~LocalizationsDelegate() = default;

  virtual bool isSupported(const Locale& locale) const = 0;
  virtual toolkit::Future<std::shared_ptr<T>> load(const Locale& locale) const = 0;
  virtual bool shouldReload(const LocalizationsDelegate<T>& old) const = 0;
};

}  // namespace orvik_i18n
