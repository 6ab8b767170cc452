#pragma once
// The open-source licences dialog: what the client is built on, each with
// its version, a line on what it does, its licence and its home page.
//
//   co_await OpenSourceLicensesPage::show(*this);

#include <gtkmm/box.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/components/reading_panel.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

struct LicenseInfo {
  std::string name;
  std::string version;
  std::string description;  // in the display language already
  std::string license;
  std::string url;
};

class OpenSourceLicensesPage : public ReadingPanel {
 public:
  OpenSourceLicensesPage(bool isDialog, toolkit::DialogHandle<void> handle,
                         std::shared_ptr<orvik_i18n::AppLocalizations> catalog);

  const bool isDialog;

  // In a fixed order; descriptions in Chinese for a Chinese display
  // language, in English otherwise.
  static std::vector<LicenseInfo> _buildLicensesList(bool chinese);
  static toolkit::Future<void> show(Gtk::Widget& context);

  static constexpr int kPanelWidth = 600;
  static constexpr int kPanelHeight = 600;

 private:
  void _buildDesktopDialog(bool chinese);
  Gtk::Widget* _buildHeader(bool chinese);
  Gtk::Widget* _buildLicenseCard(const LicenseInfo& info);

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
};

}  // namespace orvik
