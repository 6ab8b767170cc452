#pragma once
// The privacy policy in a fixed-size dialog, in two forms:
//
//   // The first-run decision: only its two buttons close it.
//   co_await showPrivacyPolicyDialog(*this, [] { /* record the acceptance */ });
//
//   // For reading, with a close control; a tap outside closes it too.
//   co_await PrivacyPolicyPage::showForReading(*this);
//
// The dialog records nothing itself: whoever opens the decision form keeps
// the acceptance in its onAgree, which runs after the dialog has gone.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/textview.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>

#include <functional>
#include <memory>

#include "orvik/components/reading_panel.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class PrivacyPolicyPage : public ReadingPanel {
 public:
  // With onAgree the page is the decision form (disagree, agree and
  // continue); without it the reading form (a close control). It closes
  // itself through handle; its texts come from catalog.
  PrivacyPolicyPage(bool isDialog, std::function<void()> onAgree, toolkit::DialogHandle<void> handle,
                    std::shared_ptr<orvik_i18n::AppLocalizations> catalog);
  ~PrivacyPolicyPage() override;

  const bool isDialog;
  const std::function<void()> onAgree;

  static toolkit::Future<void> showForReading(Gtk::Widget& context);

  // The panel's size; the window's edges keep it smaller when they must.
  static constexpr int kPanelWidth = 500;
  static constexpr int kPanelHeight = 600;
  static constexpr int kSideGap = 20;
  static constexpr int kEndGap = 40;

 private:
  void _buildDesktopDialogStyle();
  void _buildDesktopButtons();
  void agree();

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
};

// Opens the decision form above the screen of context. Agreeing closes it and
// then starts onAgree (not awaited); disagreeing only closes it. A tap
// outside does nothing. The future completes once the dialog has gone.
toolkit::Future<void> showPrivacyPolicyDialog(Gtk::Widget& context, std::function<void()> onAgree);

}  // namespace orvik
