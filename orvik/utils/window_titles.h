#pragma once
// The main window's title in each configured language: used at start-up and
// when the settings card changes the language.

#include <map>
#include <optional>
#include <string>

namespace orvik {

// Keyed by the configuration's language code ("zh", "zh_TW", "en", ...).
const std::map<std::string, std::string>& windowTitles();
// The title for a language code; the Simplified Chinese one for none or a
// code outside the table.
std::string windowTitleFor(const std::optional<std::string>& code);

}  // namespace orvik
