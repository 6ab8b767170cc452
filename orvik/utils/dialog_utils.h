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
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <toolkit/future.h>
#include <toolkit/scale.h>

#include <cstdint>
#include <functional>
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

// The indeterminate circular busy indicator: an arc turning in one colour
// (the accent, unless told otherwise), drawn at the size the style sheet
// gives it.
class BusyCircle : public Gtk::DrawingArea {
 public:
  explicit BusyCircle(std::uint32_t argb = 0xFF3468EF);
  void setColor(std::uint32_t argb);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;

 private:
  std::uint32_t _color;
  guint _tick = 0;
};

// A vertically scrolling area as high as its content at its width, up to
// the room it is given; taller content scrolls. (A plain scrolled window
// asks its content for its height at the content's natural width, which
// for wrapping texts is far too high.)
class FittedScroller : public Gtk::ScrolledWindow {
 public:
  // showBar: a scroll bar while the content is taller than the room.
  explicit FittedScroller(bool showBar);
  // The height the area may take at a width; unset: no limit.
  std::function<int(int width)> room;

 protected:
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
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

  // Sizes for the dialogs' style sheets, given in design units. Dialogs grow
  // with a screen larger than the design size, by the smaller of its two
  // factors, so they keep their proportions; on a smaller screen they keep
  // the design size, as the sign-in card does: below it their texts would
  // no longer fit.
  static double factor(const toolkit::Scale& s);
  static double pixels(const toolkit::Scale& s, double designUnits);
  // As CSS lengths ("12.00px").
  static std::string length(const toolkit::Scale& s, double designUnits);
  static std::string font(const toolkit::Scale& s, double designSize);
  static double fontPixels(const toolkit::Scale& s, double designSize);

  // For a dialog's content class: its width as the design gives it,
  // whatever its texts would ask for; wrapping texts take the lines they
  // need within it. Only content that cannot be narrower makes it wider.
  static void pinWidth(const toolkit::Scale& s, double designWidth, int& minimum, int& natural);

  static constexpr std::uint32_t kGreen = 0xFF43A047;
  static constexpr std::uint32_t kRed = 0xFFE53935;
  static constexpr std::uint32_t kOrange = 0xFFFB8C00;
  static constexpr std::uint32_t kGrey = 0xFF9E9E9E;

 private:
  static toolkit::Future<void> _buildMessageDialog(Gtk::Widget& context, OutlineIcon::Shape icon,
                                                   std::uint32_t iconColor,
                                                   const std::string& message, const std::string& title);
};

}  // namespace orvik
