#pragma once
// The client's standard modal messages, on the toolkit's modal layer:
//
//   co_await DialogUtils::showError(*this, answer.message, l10n->loginFailed());
//   if (co_await DialogUtils::showConfirm(*this, l10n->confirmLogout(), l10n->logout())) ...
//
// Each call opens one dialog above the screen of `context` (a second call
// opens a second dialog above the first) and completes when it closes, by
// its button or by a tap on the dimmed area around it. The button texts
// come from the catalog above `context`. The fixed titles "Success",
// "Error" and "Warning" are English on purpose; a caller that wants a
// localized one passes it.
//
// Also here: the drawn outline icons and the CSS helpers that the client's
// dialogs share, so that every dialog has the same look.

#include <gtkmm/drawingarea.h>
#include <gtkmm/widget.h>
#include <toolkit/future.h>
#include <toolkit/scale.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

// A small line-drawn icon in one colour, drawn at whatever size it is given
// (its size comes from the style sheet or a size request), so it stays sharp
// at every scale.
class OutlineIcon : public Gtk::DrawingArea {
 public:
  enum class Shape {
    checkCircle,        // check mark in a circle outline
    checkCircleFilled,  // white check mark on a filled circle
    errorCircle,        // exclamation mark in a circle outline
    warningTriangle,    // exclamation mark in a triangle outline
    infoCircle,         // "i" in a circle outline
    questionCircle,     // question mark in a circle outline
    refresh,            // circular arrow
    timer,              // stopwatch
    close,              // a cross
    chevronDown,        // a downward chevron
    dot,                // a filled disc
    checkBoxOff,        // an empty rounded box
    checkBoxOn,         // a filled rounded box with a white tick
  };

  OutlineIcon(Shape shape, std::uint32_t argb);

  void setShape(Shape shape);
  void setColor(std::uint32_t argb);
  Shape shape() const { return _shape; }
  std::uint32_t color() const { return _color; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  // The style sheet's min-width and min-height, which a drawing area does
  // not take into account by itself.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  Shape _shape;
  std::uint32_t _color;
};

class DialogUtils {
 public:
  DialogUtils() = delete;

  // Green check mark; title `title`, else "Success".
  static toolkit::Future<void> showSuccess(Gtk::Widget& context, const std::string& message,
                                           const std::optional<std::string>& title = std::nullopt);
  // Red error mark; title `title`, else "Error".
  static toolkit::Future<void> showError(Gtk::Widget& context, const std::string& message,
                                         const std::optional<std::string>& title = std::nullopt);
  // Orange triangle; always "Warning".
  static toolkit::Future<void> showWarning(Gtk::Widget& context, const std::string& message);
  // Accent-blue information mark; the title is always the catalog's
  // `privacyPolicy`, whatever the message is about.
  static toolkit::Future<void> showInfo(Gtk::Widget& context, const std::string& message);
  // Cancel and OK: true only for OK; Cancel and a tap outside answer false.
  static toolkit::Future<bool> showConfirm(Gtk::Widget& context, const std::string& message,
                                           const std::string& title);

  // The catalog for the widgets of a dialog opened from `context`: the one
  // above it, or English when a program has none there. Dialog contents are
  // laid on the modal layer, outside the screen's subtree, so each dialog
  // carries the catalog it was opened with (see provideCatalog).
  static std::shared_ptr<orvik_i18n::AppLocalizations> catalogOf(const Gtk::Widget& context);
  // Makes `catalog` the catalog of `content` and everything below it.
  static void provideCatalog(Gtk::Widget& content, std::shared_ptr<orvik_i18n::AppLocalizations> catalog);

  // CSS lengths for a dialog's style sheet: design units of the 1920 x 1080
  // layout turned into pixels by the width factor (width()), the height
  // factor (height()) or the font factor (font()). Fonts never go below a
  // size that stays readable in a small window.
  static std::string width(const toolkit::Scale& s, double designUnits);
  static std::string height(const toolkit::Scale& s, double designUnits);
  static std::string font(const toolkit::Scale& s, double designSize);
  static double fontPixels(const toolkit::Scale& s, double designSize);

  // For a dialog's content class: its width as the design gives it (in
  // design units, by the width factor), whatever its texts would ask for;
  // wrapping texts take the lines they need within it. Only content that
  // cannot be narrower makes it wider.
  static void pinWidth(const toolkit::Scale& s, double designWidth, int& minimum, int& natural);

  static constexpr std::uint32_t kGreen = 0xFF43A047;
  static constexpr std::uint32_t kRed = 0xFFE53935;
  static constexpr std::uint32_t kOrange = 0xFFFB8C00;
  static constexpr std::uint32_t kGrey = 0xFF9E9E9E;

 private:
  static toolkit::Future<void> _buildMessageDialog(Gtk::Widget& context, OutlineIcon::Shape icon, std::uint32_t iconColor,
                                                   const std::string& message, const std::string& title);
};

}  // namespace orvik
