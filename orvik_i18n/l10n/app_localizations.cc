/*
 * Creates message catalogs for locales and finds the one in force above a widget. The delegate's
 * load passes the locale to lookupAppLocalizations, which picks the concrete class by language
 * code, and wraps the new object in a future that already holds its value. Once that object is
 * provided at a root view, of() finds it under the abstract type AppLocalizations. The languages
 * are named twice, in isSupported and in the lookup, and the two lists must agree.
 */
#include "orvik_i18n/l10n/app_localizations.h"

#include <toolkit/inherited.h>

#include <stdexcept>

#include "orvik_i18n/l10n/app_localizations_ar.h"
#include "orvik_i18n/l10n/app_localizations_de.h"
#include "orvik_i18n/l10n/app_localizations_en.h"
#include "orvik_i18n/l10n/app_localizations_es.h"
#include "orvik_i18n/l10n/app_localizations_fr.h"
#include "orvik_i18n/l10n/app_localizations_ja.h"
#include "orvik_i18n/l10n/app_localizations_ko.h"
#include "orvik_i18n/l10n/app_localizations_pt.h"
#include "orvik_i18n/l10n/app_localizations_ru.h"
#include "orvik_i18n/l10n/app_localizations_th.h"
#include "orvik_i18n/l10n/app_localizations_vi.h"
#include "orvik_i18n/l10n/app_localizations_zh.h"

namespace orvik_i18n {

// Constant-initialised, so it is usable from any other static initialiser.
constinit const AppLocalizationsDelegate AppLocalizations::delegate{};

std::shared_ptr<AppLocalizations> AppLocalizations::of(const Gtk::Widget& context) {
  return toolkit::findInherited<AppLocalizations>(context);
}

std::shared_ptr<AppLocalizations> lookupAppLocalizations(const Locale& locale) {
  const std::string& language = locale.languageCode;
  // Must come before the plain "zh" test at the end, which accepts any country and would also take
  // "zh" with "TW". A locale with script "Hant" but no country still ends at that last test.
  if (language == "zh" && locale.countryCode == "TW") return std::make_shared<AppLocalizationsZhTw>();
  if (language == "ar") return std::make_shared<AppLocalizationsAr>();
  if (language == "de") return std::make_shared<AppLocalizationsDe>();
  if (language == "en") return std::make_shared<AppLocalizationsEn>();
  if (language == "es") return std::make_shared<AppLocalizationsEs>();
  if (language == "fr") return std::make_shared<AppLocalizationsFr>();
  if (language == "ja") return std::make_shared<AppLocalizationsJa>();
  if (language == "ko") return std::make_shared<AppLocalizationsKo>();
  if (language == "pt") return std::make_shared<AppLocalizationsPt>();
  if (language == "ru") return std::make_shared<AppLocalizationsRu>();
  if (language == "th") return std::make_shared<AppLocalizationsTh>();
  if (language == "vi") return std::make_shared<AppLocalizationsVi>();
  if (language == "zh") return std::make_shared<AppLocalizationsZh>();
  // The application only loads locales from its own list of supported ones,
  // so reaching this is a catalog that was generated without a language the
  // list names.
  throw std::logic_error("AppLocalizations.delegate failed to load unsupported locale \"" + locale.toString() +
                         "\". This points to a fault in the generation of the message catalogs; please report it.");
}

bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
  // A language listed here without a branch in lookupAppLocalizations is reported as supported and
  // then makes load throw.
  static const char* const kLanguages[] = {"ar", "de", "en", "es", "fr", "ja", "ko", "pt", "ru", "th", "vi", "zh"};
  for (const char* language : kLanguages)
    if (locale.languageCode == language) return true;
  return false;
}

toolkit::Future<std::shared_ptr<AppLocalizations>> AppLocalizationsDelegate::load(const Locale& locale) const {
  auto catalog = lookupAppLocalizations(locale);
  return toolkit::Future<std::shared_ptr<AppLocalizations>>::ofValue(std::move(catalog));
}

bool AppLocalizationsDelegate::shouldReload(const LocalizationsDelegate<AppLocalizations>&) const { return false; }

}  // namespace orvik_i18n
