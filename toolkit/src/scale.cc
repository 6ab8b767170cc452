/*
 * Turns the size a view gets on screen into two ratios against a design size, and tells listeners
 * when they change. ScaledView notes its allocation, updates its Scale from an idle callback and
 * builds its content the first time that happens. ScaledStyleSheet listens to a Scale and
 * generates its CSS again on each change. Widgets look for the Scale provided above them and
 * otherwise get the newest live one.
 */
#include "toolkit/scale.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <vector>

#include "toolkit/debug_print.h"
#include "toolkit/inherited.h"
#include "toolkit/main_loop.h"
#include "toolkit/text_script.h"

namespace toolkit {
namespace {

// In order of registration, the current one last. Weak pointers keep the list from prolonging a
// Scale's life.
std::vector<std::weak_ptr<Scale>>& liveScales() {
  static std::vector<std::weak_ptr<Scale>> scales;
  return scales;
}

}  // namespace

Scale::Scale(double designWidth, double designHeight)
    : _designWidth(designWidth > 0 ? designWidth : kDesignWidth),
      _designHeight(designHeight > 0 ? designHeight : kDesignHeight) {}

void Scale::setScreenSize(int width, int height) {
  if (width < 1 || height < 1) return;
  _width = width;
  _height = height;
  // A design of 400 x 800 on a screen of 800 x 1200 gives 2.0 and 1.5. Both are stored before
  // listeners run, so none sees a mixed pair.
  double sw = width / _designWidth, sh = height / _designHeight;
  if (sw == _scaleWidth && sh == _scaleHeight) return;
  _scaleWidth = sw;
  _scaleHeight = sh;
  _changes.notifyListeners();
}

std::shared_ptr<Scale> Scale::of(const Gtk::Widget& w) {
  if (auto s = findInherited<Scale>(w)) return s;
  return current();
}

std::shared_ptr<Scale> Scale::current() {
  auto& scales = liveScales();
  // Expired entries go first, so the last one left can be locked. With views A and B, B's scale is
  // current, and A's again once B is gone.
  std::erase_if(scales, [](const std::weak_ptr<Scale>& s) { return s.expired(); });
  if (!scales.empty()) return scales.back().lock();
  static auto unsized = std::make_shared<Scale>();
  return unsized;
}

void Scale::setCurrent(const std::shared_ptr<Scale>& scale) { liveScales().push_back(scale); }

// ---- ScaledStyleSheet ------------------------------------------------------

ScaledStyleSheet::ScaledStyleSheet(std::shared_ptr<Scale> scale, Generator generator,
                                   Glib::RefPtr<Gdk::Screen> screen)
    : _scale(std::move(scale)), _generator(std::move(generator)), _screen(std::move(screen)) {
  if (!_screen) _screen = Gdk::Screen::get_default();
  _provider = Gtk::CssProvider::create();
  // Loaded before the provider joins the screen, so widgets are not styled from an empty sheet
  // first.
  regenerate();
  if (_screen) Gtk::StyleContext::add_provider_for_screen(_screen, _provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  _subscription = _scale->addListener([this] { regenerate(); });
}

ScaledStyleSheet::~ScaledStyleSheet() {
  _subscription.cancel();
  if (_screen) Gtk::StyleContext::remove_provider_for_screen(_screen, _provider);
}

void ScaledStyleSheet::regenerate() {
  std::string text;
  try {
    // Right-to-left screens get their margins and paddings mirrored.
    text = withRightToLeftRules(_generator(*_scale));
    _provider->load_from_data(text);
  } catch (const Glib::Error& e) {
    debugPrint("ScaledStyleSheet: style sheet rejected, the previous one stays: " + std::string(e.what()));
    // A failed load may have dropped the earlier rules already, so the last accepted text is
    // loaded again. When the generator throws instead, the provider was not touched.
    if (!_text.empty()) {
      try {
        _provider->load_from_data(_text);
      } catch (const Glib::Error&) {
      }
    }
    return;
  } catch (const std::exception& e) {
    debugPrint(std::string("ScaledStyleSheet: generating the style sheet failed: ") + std::string(e.what()));
    return;
  }
  _text = std::move(text);
}

// ---- ScaledView ------------------------------------------------------------

ScaledView::ScaledView(Builder builder, double designWidth, double designHeight)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _scale(std::make_shared<Scale>(designWidth, designHeight)),
      _builder(std::move(builder)) {
  // Widgets made by the builder may have no parent yet; Scale::of then finds this scale through
  // current().
  Scale::setCurrent(_scale);
  provideInherited<Scale>(*this, _scale);
  signal_size_allocate().connect(sigc::mem_fun(*this, &ScaledView::onAllocate), false);
}

ScaledView::~ScaledView() {
  _idle.disconnect();
  // Removed explicitly, because a listener such as a style sheet may still hold the Scale after
  // the view is gone.
  std::erase_if(liveScales(), [this](const std::weak_ptr<Scale>& s) { return s.lock() == _scale; });
}

void ScaledView::onAllocate(Gtk::Allocation& allocation) {
  int w = allocation.get_width(), h = allocation.get_height();
  if (w < 1 || h < 1) return;
  if (w == _pendingWidth && h == _pendingHeight) return;
  // Allocations that arrive before the idle callback runs only overwrite these: 800 x 600 followed
  // by 1024 x 768 leads to one apply, with the latter.
  _pendingWidth = w;
  _pendingHeight = h;
  // Listeners and the first build change widgets and style sheets, which
  // must not happen in the middle of a size allocation.
  if (!_idle.connected())
    _idle = Glib::signal_idle().connect(
        [this] {
          apply();
          return false;
        },
        Glib::PRIORITY_HIGH_IDLE);
}

void ScaledView::apply() {
  // Comes before the builder, which can then read the real ratios.
  _scale->setScreenSize(_pendingWidth, _pendingHeight);
  if (_content || !_builder) return;
  // Taken out of the member before the call, so the builder runs at most once, even if apply is
  // entered again meanwhile or it throws.
  auto builder = std::move(_builder);
  _builder = nullptr;
  try {
    _content = builder(*_scale);
  } catch (...) {
    reportUncaught(std::current_exception());
    _content = nullptr;
  }
  if (!_content) {
    debugPrint("ScaledView: the builder made no content");
    _content = Gtk::make_managed<Gtk::Label>("");
  }
  pack_start(*_content, true, true);
  _content->show();
}

}  // namespace toolkit
