/*
 * Paints a key from cached pictures and passes keyboard and accessibility activation on as one
 * signal. Setters for hover, press and highlight only queue a redraw, while a change of content
 * empties the caches through _forget() and asks for a new size. on_draw() chooses a look, and
 * _look() makes its picture on first use from _text() or, without a label, from _image(). An
 * input-only window that follows the widget's realize, map and allocation steps brings in the
 * pointer events.
 */
#include "orvik_webrtc/widgets/soft_key_cap.h"

#include <gdkmm/rgba.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <gtkmm/icontheme.h>
#include <toolkit/rounded_rect.h>

#include <algorithm>
#include <cmath>

namespace orvik_webrtc {

namespace {

constexpr double kRadius = 6;
constexpr int kIconSize = 16;
constexpr int kFontPx = 14, kSmallFontPx = 11;

// Channels run from 0 to 1, as cairo takes them: 0x46 is 70, and 70 / 255 is about 0.27.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kFace{0x46 / 255.0, 0x46 / 255.0, 0x4c / 255.0};
constexpr Rgb kHovered{0x56 / 255.0, 0x56 / 255.0, 0x5e / 255.0};
constexpr Rgb kPressed{0x6a / 255.0, 0x6a / 255.0, 0x74 / 255.0};
constexpr Rgb kLit{0x1e / 255.0, 0x88 / 255.0, 0xe5 / 255.0};
constexpr Rgb kFocus{0x90 / 255.0, 0xca / 255.0, 0xf9 / 255.0};

// A key's accessible offers a "click" action, as a button's does, for
// screen readers and switch access.
struct KeyAccessible {
  GtkWidgetAccessible parent;
};
struct KeyAccessibleClass {
  GtkWidgetAccessibleClass parent;
};

void keyActionInit(gpointer g_iface, gpointer) {
  auto* iface = static_cast<AtkActionIface*>(g_iface);
  iface->get_n_actions = [](AtkAction*) { return 1; };
  iface->get_name = [](AtkAction*, gint i) -> const gchar* { return i == 0 ? "click" : nullptr; };
  iface->do_action = [](AtkAction* action, gint i) -> gboolean {
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
    // An accessible can outlive its widget, in which case the widget is null. A hidden or
    // insensitive key refuses the action.
    if (i != 0 || !widget || !gtk_widget_is_sensitive(widget) || !gtk_widget_get_visible(widget)) return FALSE;
    return gtk_widget_activate(widget);
  };
}

GType keyAccessibleType() {
  // A type name can be registered only once in a process, so the result is kept.
  static GType type = 0;
  if (!type) {
    type = g_type_register_static_simple(GTK_TYPE_WIDGET_ACCESSIBLE, "OrvikSoftKeyCapAccessible",
                                         sizeof(KeyAccessibleClass), nullptr, sizeof(KeyAccessible), nullptr,
                                         static_cast<GTypeFlags>(0));
    const GInterfaceInfo action{keyActionInit, nullptr, nullptr};
    g_type_add_interface_static(type, ATK_TYPE_ACTION, &action);
  }
  return type;
}

void classInit(void* klass, void*) {
  auto* widgetClass = GTK_WIDGET_CLASS(klass);
  gtk_widget_class_set_accessible_type(widgetClass, keyAccessibleType());
  // Not "button": none of the theme's many rules for buttons is for a key.
  gtk_widget_class_set_css_name(widgetClass, "orvik-soft-key");
  // gtk_widget_activate works only for a class that sets activate_signal. G_SIGNAL_ACTION lets the
  // key bindings below emit it too.
  widgetClass->activate_signal = g_signal_new("activate", G_TYPE_FROM_CLASS(klass),
                                              static_cast<GSignalFlags>(G_SIGNAL_RUN_FIRST | G_SIGNAL_ACTION), 0,
                                              nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  // As a button takes them.
  GtkBindingSet* keys = gtk_binding_set_by_class(klass);
  for (guint key : {GDK_KEY_space, GDK_KEY_KP_Space, GDK_KEY_Return, GDK_KEY_ISO_Enter, GDK_KEY_KP_Enter})
    gtk_binding_entry_add_signal(keys, key, static_cast<GdkModifierType>(0), "activate", 0);
}

}  // namespace

// glibmm runs classInit when it makes the GType, so this base has to be constructed before
// Gtk::Widget; the order of SoftKeyCap's bases sees to that.
SoftKeyCapClass::SoftKeyCapClass() : Glib::ExtraClassInit(classInit) {}

SoftKeyCap::SoftKeyCap() : Glib::ObjectBase("OrvikSoftKeyCap"), SoftKeyCapClass(), Gtk::Widget() {
  // The key draws on its parent's window; _input only receives events.
  set_has_window(false);
  set_can_focus(true);
  // The video keeps the keyboard focus: the real keyboard still types remotely.
  set_focus_on_click(false);
  g_signal_connect(gobj(), "activate", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<SoftKeyCap*>(self)->_activate.emit();
                   }),
                   this);
  get_accessible()->set_role(Atk::ROLE_PUSH_BUTTON);
}

void SoftKeyCap::setLabel(const std::string& label) {
  if (label == _label) return;
  _label = label;
  get_accessible()->set_name(label);
  _forget();
  queue_resize();
}

void SoftKeyCap::setIcon(const std::string& icon) {
  if (icon == _icon) return;
  _icon = icon;
  _forget();
  queue_resize();
}

void SoftKeyCap::setSmall(bool small) {
  if (small == _small) return;
  _small = small;
  _forget();
  queue_resize();
}

// The pictures stay valid, since each look has its own. Setting the same value again costs no
// redraw.
void SoftKeyCap::setHovered(bool on) {
  if (std::exchange(_hovered, on) != on) queue_draw();
}

void SoftKeyCap::setPressed(bool on) {
  if (std::exchange(_pressed, on) != on) queue_draw();
}

void SoftKeyCap::setLit(bool on) {
  if (std::exchange(_lit, on) != on) queue_draw();
}

// The right and bottom edges are outside: a key 40 wide covers x from 0 up to, but not including,
// 40.
bool SoftKeyCap::covers(double x, double y) const {
  return x >= 0 && y >= 0 && x < get_allocated_width() && y < get_allocated_height();
}

// Drops whatever was made from the label, icon, font or theme. A new source for a key's picture
// must be cleared here as well, or old pictures go on being drawn.
void SoftKeyCap::_forget() {
  _layout.reset();
  _boldLayout.reset();
  _iconSurface.clear();
  _iconScale = 0;
  for (auto& look : _looks) look.clear();
}

void SoftKeyCap::on_style_updated() {
  Gtk::Widget::on_style_updated();
  _forget();
}

void SoftKeyCap::on_direction_changed(Gtk::TextDirection previous) {
  Gtk::Widget::on_direction_changed(previous);
  _forget();
}

// The icon theme and the text settings belong to the screen.
void SoftKeyCap::on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) {
  Gtk::Widget::on_screen_changed(previous);
  _forget();
}

void SoftKeyCap::on_realize() {
  Gtk::Widget::on_realize();
  GtkAllocation a;
  gtk_widget_get_allocation(gobj(), &a);
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.x = a.x;
  attributes.y = a.y;
  attributes.width = a.width;
  attributes.height = a.height;
  attributes.event_mask = gtk_widget_get_events(gobj()) | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_TOUCH_MASK;
  // With no window of its own, the widget's allocation is in the parent window's coordinates, so
  // it serves as the position here unchanged.
  _input = gdk_window_new(gtk_widget_get_parent_window(gobj()), &attributes, GDK_WA_X | GDK_WA_Y);
  // Makes GTK deliver the window's events to this widget.
  gtk_widget_register_window(gobj(), _input);
}

// The window is unregistered before it is destroyed, and both happen while the widget is still
// realized.
void SoftKeyCap::on_unrealize() {
  if (_input) {
    gtk_widget_unregister_window(gobj(), _input);
    gdk_window_destroy(_input);
    _input = nullptr;
  }
  Gtk::Widget::on_unrealize();
}

void SoftKeyCap::on_map() {
  Gtk::Widget::on_map();
  // GTK does not show or hide this extra window by itself.
  if (_input) gdk_window_show(_input);
}

void SoftKeyCap::on_unmap() {
  if (_input) gdk_window_hide(_input);
  // Set directly, without a redraw, as the key is no longer on screen. It would otherwise come
  // back looking hovered or pressed if no leave or release arrived.
  _hovered = _pressed = false;
  Gtk::Widget::on_unmap();
}

void SoftKeyCap::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Widget::on_size_allocate(allocation);
  // An allocation can come before realize; on_realize() then takes the position from it.
  if (_input)
    gdk_window_move_resize(_input, allocation.get_x(), allocation.get_y(), allocation.get_width(),
                           allocation.get_height());
}

bool SoftKeyCap::on_enter_notify_event(GdkEventCrossing* event) {
  // Only crossings of the key's own input window count. Returning false lets other handlers see
  // the event.
  if (event->window == _input) setHovered(true);
  return false;
}

bool SoftKeyCap::on_leave_notify_event(GdkEventCrossing* event) {
  if (event->window == _input) setHovered(false);
  return false;
}

Glib::RefPtr<Pango::Layout> SoftKeyCap::_text(bool bold) const {
  auto& layout = bold ? _boldLayout : _layout;
  // An empty label gives a null layout, which is what sends _look() on to the icon.
  if (layout || _label.empty()) return layout;
  auto* self = const_cast<SoftKeyCap*>(this);
  layout = self->create_pango_layout(_label);
  Pango::FontDescription font = self->get_pango_context()->get_font_description();
  // An absolute size is in Pango units per pixel, 14 * 1024 = 14336, and does not follow the font
  // resolution.
  font.set_absolute_size((_small ? kSmallFontPx : kFontPx) * PANGO_SCALE);
  // Lit keys are drawn bold.
  if (bold) font.set_weight(Pango::WEIGHT_BOLD);
  layout->set_font_description(font);
  return layout;
}

Cairo::RefPtr<Cairo::Surface> SoftKeyCap::_image() const {
  const int scale = get_scale_factor();
  // The surface fits one scale factor only. After a failed load it is empty, so the next call
  // tries again.
  if (_icon.empty() || (_iconSurface && _iconScale == scale)) return _iconSurface;
  _iconSurface.clear();
  _iconScale = scale;
  auto theme = Gtk::IconTheme::get_for_screen(const_cast<SoftKeyCap*>(this)->get_screen());
  // At scale 2 this loads 32 by 32 device pixels, which the surface made below shows as 16 by 16.
  Gtk::IconInfo info = theme->lookup_icon(_icon, kIconSize, scale, Gtk::ICON_LOOKUP_FORCE_SIZE);
  if (!info) return _iconSurface;
  bool symbolic = false;
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  try {
    pixbuf = info.load_symbolic(Gdk::RGBA("#ffffff"), Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), symbolic);
  } catch (const Glib::Error&) {
    return _iconSurface;
  }
  if (!pixbuf) return _iconSurface;
  cairo_surface_t* s = gdk_cairo_surface_create_from_pixbuf(pixbuf->gobj(), scale, nullptr);
  // With true the wrapper takes over the reference held in s instead of adding one, so the surface
  // is freed along with it.
  _iconSurface = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(s, true));
  return _iconSurface;
}

Gtk::SizeRequestMode SoftKeyCap::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_CONSTANT_SIZE; }

// What a button of the same content asked for: its content and a border of
// one pixel around it.
std::pair<int, int> SoftKeyCap::_wanted() const {
  int w = kIconSize, h = kIconSize;
  // A text of 20 by 17 asks for 22 by 19, and a key without a label for 18 by 18. The regular
  // weight is measured even for a lit key, so lighting it does not move its neighbours.
  if (auto text = _text(false)) text->get_pixel_size(w, h);
  return {w + 2, h + 2};
}

void SoftKeyCap::get_preferred_width_vfunc(int& minimum, int& natural) const { minimum = natural = _wanted().first; }

void SoftKeyCap::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = _wanted().second;
}

Cairo::RefPtr<Cairo::ImageSurface> SoftKeyCap::_look(Look look, int width, int height, int scale) {
  // The pictures share one size and scale, so a change of either drops them all.
  if (width != _looksWidth || height != _looksHeight || scale != _looksScale) {
    for (auto& l : _looks) l.clear();
    _looksWidth = width;
    _looksHeight = height;
    _looksScale = scale;
  }
  if (_looks[look]) return _looks[look];
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width * scale, height * scale);
  // The surface has width * scale device pixels, but the drawing below can stay in widget units.
  cairo_surface_set_device_scale(surface->cobj(), scale, scale);
  auto cr = Cairo::Context::create(surface);
  const Rgb& colour = look == litLook ? kLit : look == pressedLook ? kPressed : look == hoveredLook ? kHovered : kFace;
  toolkit::roundedRect(cr, 0, 0, width, height, kRadius);
  cr->set_source_rgb(colour.r, colour.g, colour.b);
  cr->fill();
  if (auto text = _text(look == litLook)) {
    int tw = 0, th = 0;
    text->get_pixel_size(tw, th);
    cr->set_source_rgb(1, 1, 1);
    // Rounded down to whole units to keep the glyphs sharp: (41 - 20) / 2 = 10.5 becomes 10.
    cr->move_to(std::floor((width - tw) / 2.0), std::floor((height - th) / 2.0));
    text->show_in_cairo_context(cr);
  } else if (auto image = _image()) {
    cr->set_source(image, std::floor((width - kIconSize) / 2.0), std::floor((height - kIconSize) / 2.0));
    cr->paint();
  }
  _looks[look] = surface;
  return surface;
}

bool SoftKeyCap::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int w = get_allocated_width(), h = get_allocated_height();
  if (w <= 0 || h <= 0) return true;
  // Lit wins over pressed and pressed over hovered, so a lit key looks the same while it is held
  // down.
  Look look = _lit ? litLook : _pressed ? pressedLook : _hovered ? hoveredLook : face;
  cr->set_source(_look(look, w, h, get_scale_factor()), 0, 0);
  cr->paint();
  if (has_visible_focus()) {
    // Half a pixel in, a line one pixel wide fills the outermost pixels instead of straddling the
    // edge. The ring is drawn over the picture, so focus needs no looks of its own.
    toolkit::roundedRect(cr, 0.5, 0.5, w - 1, h - 1, kRadius - 0.5);
    cr->set_source_rgb(kFocus.r, kFocus.g, kFocus.b);
    cr->set_line_width(1);
    cr->stroke();
  }
  return true;
}

}  // namespace orvik_webrtc
