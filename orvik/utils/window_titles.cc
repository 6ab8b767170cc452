/*
 * Looks up the main window's title by exact language code in a table built on first use and then
 * handed out by reference.
 */
#include "orvik/utils/window_titles.h"

namespace orvik {

const std::map<std::string, std::string>& windowTitles() {
  static const std::map<std::string, std::string> titles = {
      {"zh", "ORVIK云桌面"},
      {"zh_TW", "ORVIK雲桌面"},
      {"en", "ORVIK Cloud Desktop"},
      {"ja", "ORVIKクラウドデスクトップ"},
      {"ko", "ORVIK 클라우드 데스크탑"},
      {"de", "ORVIK Cloud-Desktop"},
      {"fr", "ORVIK Bureau Cloud"},
      {"es", "ORVIK Escritorio en la Nube"},
      {"ru", "ORVIK Облачный Рабочий Стол"},
      {"pt", "ORVIK Desktop na Nuvem"},
      {"ar", "ORVIK سطح المكتب السحابي"},
      {"th", "ORVIK คลาวด์เดสก์ท็อป"},
      {"vi", "ORVIK Desktop Đám mây"},
  };
  return titles;
}

std::string windowTitleFor(const std::optional<std::string>& code) {
  const auto& titles = windowTitles();
  if (code) {
    // The whole code must match: "zh_TW" has its own entry, while "en_US" finds none and gets the
    // "zh" title.
    auto it = titles.find(*code);
    if (it != titles.end()) return it->second;
  }
  return titles.at("zh");
}

}  // namespace orvik
