#pragma once
// The message catalog: every text the client shows, one operation per key.
//
// A screen reaches its texts through the catalog that its root view provides:
//
//   auto l10n = orvik_i18n::AppLocalizations::of(*this);
//   label.set_text(l10n->login());
//   toast(l10n->autoStartEnabled(vm.vmname));
//
// The root view installs the catalog of the locale in force with
//   toolkit::provideInherited(root, AppLocalizations::delegate.load(locale).get());
// The value must be provided as std::shared_ptr<AppLocalizations> (what load
// and lookupAppLocalizations answer): a pointer to a concrete catalog class
// would be stored under that class and of() would not find it.
//
// Plain texts live as long as the program; a parameterised message returns a
// new text that belongs to the caller. Catalog objects hold no data and are
// immutable, so one may be shared freely.
//
// The keys and their texts are in l10n/data/<locale>.json; the operations
// below and the 13 concrete catalogs are generated from those tables. The
// key "register" is the operation register_(), the name itself being a C++
// keyword.

#include <gtkmm/widget.h>

#include <memory>
#include <string>

#include "orvik_i18n/l10n/locale.h"

namespace orvik_i18n {

class AppLocalizationsDelegate;

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // The catalog of the nearest scope at or above context, or nullptr when no
  // scope above it provides one.
  static std::shared_ptr<AppLocalizations> of(const Gtk::Widget& context);

  // The one delegate through which the application loads catalogs.
  static const AppLocalizationsDelegate delegate;

#include "orvik_i18n/l10n/app_localizations_keys.inc"
};

// A new catalog for the locale: Traditional Chinese for language "zh" with
// country "TW", otherwise the catalog of the language alone (the script is
// never looked at). Throws std::logic_error for a language without a catalog.
std::shared_ptr<AppLocalizations> lookupAppLocalizations(const Locale& locale);

class AppLocalizationsDelegate final : public LocalizationsDelegate<AppLocalizations> {
 public:
  constexpr AppLocalizationsDelegate() = default;

  // By language alone: "zh" is supported with any country.
  bool isSupported(const Locale& locale) const override;
  // Already complete when it returns. The lookup runs first, so an
  // unsupported locale throws here rather than yielding a failed future.
  toolkit::Future<std::shared_ptr<AppLocalizations>> load(const Locale& locale) const override;
  // Always false: catalogs carry no state a new delegate could change.
  bool shouldReload(const LocalizationsDelegate<AppLocalizations>& old) const override;
};

}  // namespace orvik_i18n
