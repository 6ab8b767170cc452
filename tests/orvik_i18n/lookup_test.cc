// Choosing the catalog for a locale, and the delegate the application loads
// catalogs through.

#include <gtest/gtest.h>

#include <typeindex>

#include "catalog_keys.h"

namespace {

using namespace orvik_i18n;

// The expected class is kept as a type_index because a type_info cannot be copied into a struct.
struct LookupCase {
  Locale locale;
  std::type_index expected;
};

// The fields of a locale are language, country and script. Traditional Chinese depends on the
// country TW alone: the script Hant without a country, and the countries HK and MO, still give the
// plain zh catalog.
TEST(Lookup, PicksTheCatalogOfTheLanguageAndOnlyTaiwanGetsTraditional) {
  const LookupCase cases[] = {
      {{"zh", "TW", ""}, typeid(AppLocalizationsZhTw)},
      {{"zh", "TW", "Hant"}, typeid(AppLocalizationsZhTw)},
      {{"zh", "", ""}, typeid(AppLocalizationsZh)},
      {{"zh", "CN", ""}, typeid(AppLocalizationsZh)},
      {{"zh", "HK", ""}, typeid(AppLocalizationsZh)},
      {{"zh", "MO", ""}, typeid(AppLocalizationsZh)},
      {{"zh", "", "Hant"}, typeid(AppLocalizationsZh)},
      {{"en", "US", ""}, typeid(AppLocalizationsEn)},
      {{"en", "GB", ""}, typeid(AppLocalizationsEn)},
      {{"pt", "BR", ""}, typeid(AppLocalizationsPt)},
      {{"pt", "PT", ""}, typeid(AppLocalizationsPt)},
      {{"es", "ES", ""}, typeid(AppLocalizationsEs)},
      {{"es", "MX", ""}, typeid(AppLocalizationsEs)},
      {{"es", "419", ""}, typeid(AppLocalizationsEs)},
      {{"ar", "", ""}, typeid(AppLocalizationsAr)},
      {{"de", "", ""}, typeid(AppLocalizationsDe)},
      {{"en", "", ""}, typeid(AppLocalizationsEn)},
      {{"es", "", ""}, typeid(AppLocalizationsEs)},
      {{"fr", "", ""}, typeid(AppLocalizationsFr)},
      {{"ja", "", ""}, typeid(AppLocalizationsJa)},
      {{"ko", "", ""}, typeid(AppLocalizationsKo)},
      {{"pt", "", ""}, typeid(AppLocalizationsPt)},
      {{"ru", "", ""}, typeid(AppLocalizationsRu)},
      {{"th", "", ""}, typeid(AppLocalizationsTh)},
      {{"vi", "", ""}, typeid(AppLocalizationsVi)},
      // The country only matters for Chinese.
      {{"ja", "TW", ""}, typeid(AppLocalizationsJa)},
  };
  for (const auto& c : cases) {
    auto catalog = lookupAppLocalizations(c.locale);
    // Has to stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(catalog, nullptr);
    // Dereferencing inside typeid gives the class of the object itself rather than the type the
    // pointer is declared with.
    EXPECT_EQ(std::type_index(typeid(*catalog)), c.expected) << c.locale.toString();
  }
}

// Both catalogs are held until the comparison, so the second cannot simply have reused the address
// of a freed first one.
TEST(Lookup, EveryCallMakesANewCatalog) {
  auto a = lookupAppLocalizations({"de", "", ""});
  auto b = lookupAppLocalizations({"de", "", ""});
  EXPECT_NE(a, b);
}

TEST(Lookup, UnsupportedLanguageRaisesTheLoadError) {
  // Covers an unsupported language with a country, alone and with a script, and the empty locale,
  // whose text between the quotes is empty.
  for (const Locale& locale : {Locale{"it", "IT", ""}, Locale{"nl", "", ""}, Locale{"", "", ""},
                               Locale{"sr", "RS", "Latn"}}) {
    const std::string expectedStart =
        "AppLocalizations.delegate failed to load unsupported locale \"" + locale.toString() + "\". ";
    try {
      lookupAppLocalizations(locale);
      // Reached when the lookup returned without throwing; it records the failure and the loop
      // goes on with the next locale.
      ADD_FAILURE() << "no error for " << locale.toString();
    } catch (const std::logic_error& e) {
      std::string message = e.what();
      // rfind with position 0 can match at the very start only, which makes it a prefix test.
      EXPECT_EQ(message.rfind(expectedStart, 0), 0u) << message;
      EXPECT_GT(message.size(), expectedStart.size()) << "the second sentence is missing";
    }
  }
}

// Empty parts leave no stray underscore behind. The extra parentheses keep the macro from
// splitting its arguments at the commas inside the braces.
TEST(Locale, TextJoinsLanguageScriptAndCountry) {
  EXPECT_EQ((Locale{"zh", "", ""}.toString()), "zh");
  EXPECT_EQ((Locale{"zh", "TW", ""}.toString()), "zh_TW");
  EXPECT_EQ((Locale{"zh", "TW", "Hant"}.toString()), "zh_Hant_TW");
  EXPECT_EQ((Locale{"zh", "", "Hant"}.toString()), "zh_Hant");
}

TEST(Delegate, SupportsTheTwelveLanguagesWhateverTheCountry) {
  const auto& delegate = AppLocalizations::delegate;
  for (const char* language : {"ar", "de", "en", "es", "fr", "ja", "ko", "pt", "ru", "th", "vi", "zh"})
    EXPECT_TRUE(delegate.isSupported({language, "", ""})) << language;
  // The country is not checked at all, so even "XX" passes.
  for (const char* country : {"TW", "CN", "HK", "SG", "XX"}) EXPECT_TRUE(delegate.isSupported({"zh", country, ""}));
  // The language has to match exactly: upper case is refused, and so is a whole locale name put in
  // the language field.
  for (const char* language : {"it", "nl", "pl", "", "EN", "zh_TW"})
    EXPECT_FALSE(delegate.isSupported({language, "", ""})) << language;
}

TEST(Delegate, LoadAnswersAtOnceWithTheLookedUpCatalog) {
  auto future = AppLocalizations::delegate.load({"zh", "TW", ""});
  // Checked before get(), which shows that the catalog is there without any waiting.
  ASSERT_TRUE(future.ready());
  auto catalog = future.get();
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(std::type_index(typeid(*catalog)), std::type_index(typeid(AppLocalizationsZhTw)));
}

// The error leaves load() itself, so a caller has to guard the call and not just the reading of
// the future.
TEST(Delegate, LoadOfAnUnsupportedLocaleThrowsInsteadOfFailingTheFuture) {
  EXPECT_THROW((void)AppLocalizations::delegate.load({"it", "", ""}), std::logic_error);
}

// Checked against the same delegate and, in both directions, against a separate one.
TEST(Delegate, NeverAsksForAReload) {
  const AppLocalizationsDelegate another;
  EXPECT_FALSE(AppLocalizations::delegate.shouldReload(AppLocalizations::delegate));
  EXPECT_FALSE(AppLocalizations::delegate.shouldReload(another));
  EXPECT_FALSE(another.shouldReload(AppLocalizations::delegate));
}

}  // namespace
