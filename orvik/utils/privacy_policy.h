#pragma once
// The client's privacy texts: the full policy, and the short notice of the
// registration form. Each exists in Chinese and in English; Chinese is shown
// when the display language is Chinese (Simplified and Traditional alike),
// English for every other language. The texts are fixed, so nothing here
// holds state.

#include <gtkmm/widget.h>

#include <string>
#include <string_view>

namespace orvik {

class PrivacyPolicy {
 public:
  PrivacyPolicy() = delete;

  // By the language of the catalog in force at context (what the screen
  // around it shows). A context without a catalog above it is a fault of the
  // program, as for every other text: std::logic_error.
  static std::string getFullText(const Gtk::Widget& context);
  static std::string getRegisterHint(const Gtk::Widget& context);

  // By a locale's language code ("zh", "en", ...): Chinese for "zh" only.
  static std::string getFullText(std::string_view languageCode);
  static std::string getRegisterHint(std::string_view languageCode);
};

}  // namespace orvik
