#pragma once
// Layout against a design size. Screens give sizes in design units (the
// design size is 1920 x 1080); w() and h() turn them into pixels by the
// width and height factors of the current screen size, sp() turns font
// sizes into pixels by the width factor. The factors follow the size of
// the view the interface is laid out in.
//
// ScaledView is that view: it builds its content only once its size is
// known, keeps the Scale's factors up to date as it is resized, and makes
// its Scale available to the widgets below it (Scale::of) and, for code that
// runs before a widget is in the tree, as Scale::current().
//
// Style sheets written in design units are ScaledStyleSheets: they are
// generated again whenever the factors change.

#include <gdkmm/screen.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>

#include <functional>
#include <memory>
#include <string>

#include "toolkit/change_notifier.h"

namespace toolkit {

class Scale {
 public:
  static constexpr double kDesignWidth = 1920;
  static constexpr double kDesignHeight = 1080;

  explicit Scale(double designWidth = kDesignWidth, double designHeight = kDesignHeight);
  Scale(const Scale&) = delete;
  Scale& operator=(const Scale&) = delete;

  // Takes the size of the area the interface is laid out in. Listeners hear
  // of it when the factors change. Sizes below 1 are ignored.
  void setScreenSize(int width, int height);
  bool hasScreenSize() const { return _width > 0 && _height > 0; }
  int screenWidth() const { return _width; }
  int screenHeight() const { return _height; }
  double designWidth() const { return _designWidth; }
  double designHeight() const { return _designHeight; }

  // 1 until the screen size is known.
  double scaleWidth() const { return _scaleWidth; }
  double scaleHeight() const { return _scaleHeight; }

  double w(double designUnits) const { return designUnits * _scaleWidth; }
  double h(double designUnits) const { return designUnits * _scaleHeight; }
  double sp(double fontSize) const { return fontSize * _scaleWidth; }

  [[nodiscard]] Subscription addListener(std::function<void()> listener) {
    return _changes.addListener(std::move(listener));
  }

  // The Scale of the nearest ScaledView at or above w; Scale::current()
  // when there is none.
  static std::shared_ptr<Scale> of(const Gtk::Widget& w);
  // The Scale of the most recently made ScaledView that still exists; an
  // unsized Scale (factors 1) when there is none.
  static std::shared_ptr<Scale> current();

 private:
  friend class ScaledView;
  static void setCurrent(const std::shared_ptr<Scale>& scale);

  double _designWidth, _designHeight;
  int _width = 0, _height = 0;
  double _scaleWidth = 1, _scaleHeight = 1;
  ChangeNotifier _changes;
};

// A style sheet for a screen, made from the Scale and made again whenever
// its factors change. It applies while this object lives.
class ScaledStyleSheet {
 public:
  using Generator = std::function<std::string(const Scale&)>;
  ScaledStyleSheet(std::shared_ptr<Scale> scale, Generator generator, Glib::RefPtr<Gdk::Screen> screen = {});
  ~ScaledStyleSheet();
  ScaledStyleSheet(const ScaledStyleSheet&) = delete;
  ScaledStyleSheet& operator=(const ScaledStyleSheet&) = delete;

  // The text of the style sheet in force.
  const std::string& text() const { return _text; }

 private:
  void regenerate();
  std::shared_ptr<Scale> _scale;
  Generator _generator;
  Glib::RefPtr<Gdk::Screen> _screen;
  Glib::RefPtr<Gtk::CssProvider> _provider;
  std::string _text;
  Subscription _subscription;
};

class ScaledView : public Gtk::Box {
 public:
  // builder makes the content (a managed widget) once the size is known.
  using Builder = std::function<Gtk::Widget*(Scale&)>;
  explicit ScaledView(Builder builder, double designWidth = Scale::kDesignWidth,
                      double designHeight = Scale::kDesignHeight);
  ~ScaledView() override;

  const std::shared_ptr<Scale>& scale() const { return _scale; }
  Gtk::Widget* content() const { return _content; }

 private:
  void onAllocate(Gtk::Allocation& allocation);
  void apply();

  std::shared_ptr<Scale> _scale;
  Builder _builder;
  Gtk::Widget* _content = nullptr;
  int _pendingWidth = 0, _pendingHeight = 0;
  sigc::connection _idle;
};

}  // namespace toolkit
