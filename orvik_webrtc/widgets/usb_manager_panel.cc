/*
 * Shows the USB devices that can be redirected to the remote machine, with buttons to connect and
 * release them. UsbManagerPanel decides when the panel is wanted and creates a UsbPanelView around
 * a binding; the view owns a UsbPanelModel, passes clicks to it and redraws whenever the model
 * calls onChanged. _redraw updates the header, warning and error in place but rebuilds the device
 * list just when its content differs from the last drawing, so that keyboard focus survives
 * frequent updates. After shutDown the model and close callback are gone, and the handlers that
 * remain check for that.
 */
#include "orvik_webrtc/widgets/usb_manager_panel.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_log/log_service.h>

#include <algorithm>

#include "orvik/utils/dialog_utils.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"

namespace orvik_webrtc {

namespace {

constexpr const char* kCss = R"(
.orvik-usb-backdrop { background-color: rgba(0,0,0,0.87); }
.orvik-usb-box { background-color: #2b2b33; border-radius: 12px; border: 1px solid rgba(255,255,255,0.08); }
.orvik-usb-box label { color: rgba(255,255,255,0.87); }
.orvik-usb-box label.orvik-usb-title { font-weight: bold; font-size: 16px; color: #ffffff; }
.orvik-usb-box label.orvik-usb-ok { color: #4caf50; }
.orvik-usb-box label.orvik-usb-bad { color: #f44336; }
.orvik-usb-box image.orvik-usb-ok { color: #4caf50; }
.orvik-usb-box image.orvik-usb-bad { color: #f44336; }
.orvik-usb-box label.orvik-usb-badge { background-color: rgba(255,255,255,0.12); border-radius: 10px; padding: 2px 10px; }
.orvik-usb-box label.orvik-usb-badge-on { background-color: rgba(33,150,243,0.35); color: #ffffff; }
.orvik-usb-box .orvik-usb-warning { background-color: rgba(255,152,0,0.2); border-radius: 6px; padding: 8px; }
.orvik-usb-box .orvik-usb-warning label, .orvik-usb-box .orvik-usb-warning image { color: #ff9800; }
.orvik-usb-box .orvik-usb-error { background-color: rgba(244,67,54,0.2); border-radius: 6px; padding: 8px; }
.orvik-usb-box .orvik-usb-error label, .orvik-usb-box .orvik-usb-error image { color: #ff8a80; }
.orvik-usb-box label.orvik-usb-column { color: rgba(255,255,255,0.6); font-weight: bold; }
.orvik-usb-box .orvik-usb-row-on { background-color: rgba(33,150,243,0.12); }
.orvik-usb-box label.orvik-usb-name-on { font-weight: bold; color: #ffffff; }
.orvik-usb-box label.orvik-usb-vm { color: #4caf50; font-size: 11px; }
.orvik-usb-box image.orvik-usb-icon-on { color: #2196f3; }
.orvik-usb-box label.orvik-usb-mono { font-family: monospace; }
.orvik-usb-box list, .orvik-usb-box scrolledwindow { background-color: transparent; }
.orvik-usb-box button { background-image: none; color: #ffffff; border-color: transparent; }
.orvik-usb-box button.orvik-usb-plain { background-color: transparent; }
.orvik-usb-box button:focus { outline-color: #ffffff; }
.orvik-usb-box button.orvik-usb-connect { background-color: #2196f3; }
.orvik-usb-box button.orvik-usb-disconnect { background-color: #f44336; }
.orvik-usb-box button.orvik-usb-grey { background-color: #616161; }
.orvik-usb-box button:disabled { background-color: #3a3a3a; }
.orvik-usb-box button:disabled label { color: rgba(255,255,255,0.38); }
)";

// The name is more than a tag: refocus finds a widget again by its name after a rebuild.
Gtk::Button* iconButton(const std::string& name, const char* icon) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  b->set_relief(Gtk::RELIEF_NONE);
  b->get_style_context()->add_class("orvik-usb-plain");
  b->add(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU));
  return b;
}

Gtk::Label* label(const std::string& name, const std::string& text = {}) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_name(name);
  l->set_xalign(0);
  return l;
}

// Most kinds carry an argument that is placed in the translated sentence; unableToGetUsbStatus
// ignores it.
std::string errorText(orvik_i18n::AppLocalizations& l, const UsbPanelError& e) {
  switch (e.kind) {
    case UsbPanelErrorKind::unableToGetUsbStatus: return l.unableToGetUsbStatus();
    case UsbPanelErrorKind::loadStatusFailed: return l.loadStatusFailed(e.argument);
    case UsbPanelErrorKind::connectDeviceFailed: return l.connectDeviceFailed(e.argument);
    case UsbPanelErrorKind::connectDeviceError: return l.connectDeviceError(e.argument);
    case UsbPanelErrorKind::disconnectDeviceFailed: return l.disconnectDeviceFailed(e.argument);
    case UsbPanelErrorKind::disconnectDeviceError: return l.disconnectDeviceError(e.argument);
    case UsbPanelErrorKind::usbStatusUpdateError: return l.usbStatusUpdateError(e.argument);
  }
  return {};
}

// The vendor and product column: room for "FFFF:FFFF" in a monospaced font.
constexpr int kVidPidWidth = 110;

// Gives the focus back to the widget of that name in the new content.
bool refocus(Gtk::Widget& at, const std::string& name) {
  // The name alone is not enough: a button that came back insensitive cannot take the focus, so
  // the search goes on and may end in false.
  if (at.get_name() == name && at.get_sensitive() && at.get_can_focus()) {
    at.grab_focus();
    return true;
  }
  // Searches depth first and stops at the first match, so names need to be unique within the
  // content.
  if (auto* c = dynamic_cast<Gtk::Container*>(&at))
    for (auto* child : c->get_children())
      if (refocus(*child, name)) return true;
  return false;
}

// Sets the class to a given state instead of toggling it, so repeated redraws with the same value
// change nothing.
void setClass(Gtk::Widget& w, const char* cls, bool on) {
  if (on)
    w.get_style_context()->add_class(cls);
  else
    w.get_style_context()->remove_class(cls);
}

}  // namespace

UsbPanelView::UsbPanelView(std::shared_ptr<UsbPanelBinding> binding, std::function<void()> onClose)
    : _model(std::make_unique<UsbPanelModel>(std::move(binding))), _onClose(std::move(onClose)) {
  _css = Gtk::CssProvider::create();
  _css->load_from_data(kCss);
  // Registered for the whole screen, so the destructor has to remove it again; the class names in
  // the sheet confine its effect to this panel.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), _css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  set_can_focus(false);
  _box = _buildBackdrop("usb-panel", "orvik-usb-backdrop", "usb-panel-box", "orvik-usb-box", {70, 75, 700, 600},
                        [this] {
                          // The callback is empty once shutDown has run, and calling an empty
                          // std::function would throw.
                          if (_onClose) _onClose();
                        });

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  column->set_border_width(16);
  _box->add(*column);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(*Gtk::make_managed<Gtk::Image>("drive-removable-media-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR),
                     Gtk::PACK_SHRINK);
  _title = label("usb-title");
  _title->get_style_context()->add_class("orvik-usb-title");
  header->pack_start(*_title, Gtk::PACK_SHRINK);
  _close = iconButton("usb-close", "window-close-symbolic");
  _refresh = iconButton("usb-refresh", "view-refresh-symbolic");
  header->pack_end(*_close, Gtk::PACK_SHRINK);
  header->pack_end(*_refresh, Gtk::PACK_SHRINK);
  _close->signal_clicked().connect([this] {
    if (_onClose) _onClose();
  });
  _refresh->signal_clicked().connect([this] {
    // The button can outlive the model, which shutDown destroys while the widgets still exist.
    if (_model) _model->loadStatus();
  });
  column->pack_start(*header, Gtk::PACK_SHRINK);

  auto* info = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  // A box holds the place of the status icon, so that _redraw can swap the image inside it without
  // disturbing the rest of the line.
  _channelIcon = Gtk::make_managed<Gtk::Box>();
  info->pack_start(*_channelIcon, Gtk::PACK_SHRINK);
  _channelState = label("usb-channel-state");
  info->pack_start(*_channelState, Gtk::PACK_SHRINK);
  _count = label("usb-count");
  _count->get_style_context()->add_class("orvik-usb-badge");
  info->pack_end(*_count, Gtk::PACK_SHRINK);
  column->pack_start(*info, Gtk::PACK_SHRINK);

  _fullWarning = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _fullWarning->set_name("usb-channels-full");
  _fullWarning->get_style_context()->add_class("orvik-usb-warning");
  _fullWarning->pack_start(*Gtk::make_managed<Gtk::Image>("dialog-warning-symbolic", Gtk::ICON_SIZE_MENU),
                           Gtk::PACK_SHRINK);
  _fullText = label("usb-channels-full-text");
  _fullText->set_line_wrap(true);
  _fullWarning->pack_start(*_fullText, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*_fullWarning, Gtk::PACK_SHRINK);

  _errorBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _errorBox->set_name("usb-error");
  _errorBox->get_style_context()->add_class("orvik-usb-error");
  _errorBox->pack_start(*Gtk::make_managed<Gtk::Image>("dialog-error-symbolic", Gtk::ICON_SIZE_MENU),
                        Gtk::PACK_SHRINK);
  _errorText = label("usb-error-text");
  _errorText->set_line_wrap(true);
  _errorText->set_selectable(false);
  _errorBox->pack_start(*_errorText, Gtk::PACK_EXPAND_WIDGET);
  auto* errorClose = iconButton("usb-error-close", "window-close-symbolic");
  // Asks the model to drop the error instead of hiding the box here: _redraw takes the box's
  // visibility from errorMessage, so hiding it alone would not last.
  errorClose->signal_clicked().connect([this] {
    if (_model) _model->clearError();
  });
  _errorBox->pack_end(*errorClose, Gtk::PACK_SHRINK);
  column->pack_start(*_errorBox, Gtk::PACK_SHRINK);

  _content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _content->set_name("usb-content");
  column->pack_start(*_content, Gtk::PACK_EXPAND_WIDGET);

  // show_all comes before the two no-show-all flags. The other way round it would skip both boxes
  // along with their children, and showing a box later would reveal it empty. With the flags set,
  // a later show_all on a parent leaves their visibility to _redraw.
  show_all();
  _fullWarning->set_no_show_all(true);
  _errorBox->set_no_show_all(true);

  // Connected before start, so that changes reported while the model starts are not lost.
  _model->onChanged = [this] { _redraw(); };
  // Being realized means the view sits in a window, which grabbing the focus needs. The redraw
  // comes first, so the texts are in place when the panel appears, and the focus starts on
  // Refresh, inside the panel.
  signal_realize().connect([this] {
    _redraw();
    _refresh->grab_focus();
  });
  // Last, because onChanged may fire from here on and _redraw uses the widgets created above.
  _model->start();
}

UsbPanelView::~UsbPanelView() {
  // The model goes first, so it can no longer call _redraw while the rest of the view is torn
  // down.
  shutDown();
  if (_css) Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), _css);
}

// May run more than once: resetting an empty pointer or clearing an empty callback does nothing,
// and the destructor calls it again in any case.
void UsbPanelView::shutDown() {
  _model.reset();
  _onClose = nullptr;
}

void UsbPanelView::_redraw() {
  if (!_model) return;
  auto l10n = orvik::DialogUtils::catalogOf(*this);
  // Returns before _drawn is updated, so the next redraw that finds a catalogue still builds the
  // content.
  if (!l10n) return;
  auto& m = *_model;
  _title->set_text(l10n->usbRedirect());
  _refresh->set_tooltip_text(l10n->refreshDeviceList());
  _close->set_tooltip_text(l10n->close());

  const bool up = m.spiceConnected();
  for (auto* child : _channelIcon->get_children()) delete child;
  auto* mark = Gtk::make_managed<Gtk::Image>(up ? "emblem-ok-symbolic" : "dialog-error-symbolic", Gtk::ICON_SIZE_MENU);
  mark->get_style_context()->add_class(up ? "orvik-usb-ok" : "orvik-usb-bad");
  _channelIcon->pack_start(*mark, Gtk::PACK_SHRINK);
  _channelIcon->show_all();
  _channelState->set_text(up ? l10n->spiceConnected() : l10n->spiceNotConnected());
  // The two classes are set as opposites on each pass; otherwise the colour of the earlier state
  // would stay on the label after a change.
  setClass(*_channelState, "orvik-usb-ok", up);
  setClass(*_channelState, "orvik-usb-bad", !up);
  _count->set_text(l10n->usbConnectedCount(m.connectedCount(), m.maxChannels()));
  // The badge is highlighted from the first connected device on.
  setClass(*_count, "orvik-usb-badge-on", m.connectedCount() >= 1);

  _fullText->set_text(l10n->channelsFullWarning());
  // The box is flagged no-show-all, so this call decides whether it is seen.
  _fullWarning->set_visible(m.channelsFull());
  if (m.errorMessage()) {
    _errorText->set_text(errorText(*l10n, *m.errorMessage()));
    _errorBox->show();
  } else {
    _errorBox->hide();
  }

  // The content: rebuilt only when what it shows changed, so a status a
  // second does not take the keyboard focus away from a row's button.
  std::string drawn = m.isLoading() ? "loading" : "list:" + std::to_string(m.availableChannels());
  // The string is a fingerprint of the list. A free device may give
  // "list:3|1-2/Disk/4660/22136/0", "busy" is appended while it is being connected, and afterwards
  // it reads "list:2|1-2/Disk/4660/22136/1"; each difference triggers one rebuild. The free
  // channel count is part of it, so a change there alone also makes the rows ask canConnect again.
  // Anything new that a row shows must be added here, or it will not refresh.
  if (!m.isLoading())
    for (const auto& d : m.devices())
      drawn += "|" + d.id + "/" + d.description + "/" + std::to_string(d.vendorId) + "/" +
               std::to_string(d.productId) + "/" + (d.isConnected ? "1" : "0") +
               (m.operationInProgress(d.id) ? "busy" : "");
  if (drawn == _drawn) return;
  _drawn = drawn;
  // The top-level widget is not a window while the view is outside one; then there is no focus to
  // carry over.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  // The name has to be read before the children are deleted, since the focused widget may be one
  // of them. Focus outside the content leaves it empty and is not touched.
  std::string focusName = focus && focus->is_ancestor(*_content) ? focus->get_name() : "";
  for (auto* child : _content->get_children()) delete child;

  // Loading takes precedence over the device list, so old rows are not offered while a status is
  // being fetched.
  if (m.isLoading()) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_name("usb-loading");
    spinner->set_size_request(32, 32);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    spinner->start();
    _content->pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
  } else if (!m.devices().empty()) {
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* c1 = label("usb-column-device", l10n->usbDevice());
    auto* c2 = label("usb-column-vidpid", "VID:PID");
    auto* c3 = label("usb-column-operation", l10n->operation());
    for (auto* c : {c1, c2, c3}) c->get_style_context()->add_class("orvik-usb-column");
    // The heading repeats the 140 pixels that _buildDeviceItem gives its buttons, and the VID:PID
    // column shares kVidPidWidth; changing one side alone would shift the headings off their
    // columns.
    c3->set_xalign(0.5);
    c3->set_size_request(140, -1);
    head->pack_start(*c1, Gtk::PACK_EXPAND_WIDGET);
    c2->set_size_request(kVidPidWidth, -1);
    head->pack_start(*c2, Gtk::PACK_SHRINK);
    head->pack_start(*c3, Gtk::PACK_SHRINK);
    // The margins match the border width of 8 inside a device row, which keeps headings and cells
    // aligned.
    head->set_margin_start(8);
    head->set_margin_end(8);
    _content->pack_start(*head, Gtk::PACK_SHRINK);
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // No horizontal scrolling: long descriptions are shortened instead, and a vertical bar appears
    // when the rows do not fit.
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    rows->set_name("usb-devices");
    int i = 0;
    // The index becomes part of the widget names, so restored focus follows the position in the
    // list, not the device.
    for (const auto& d : m.devices()) rows->pack_start(*_buildDeviceItem(d, i++), Gtk::PACK_SHRINK);
    scroll->add(*rows);
    _content->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  } else {
    auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    empty->set_valign(Gtk::ALIGN_CENTER);
    empty->pack_start(*Gtk::make_managed<Gtk::Image>("action-unavailable-symbolic", Gtk::ICON_SIZE_DIALOG),
                      Gtk::PACK_SHRINK);
    auto* text = label("usb-empty", l10n->noUsbDevicesDetected());
    text->set_xalign(0.5);
    empty->pack_start(*text, Gtk::PACK_SHRINK);
    auto* again = Gtk::make_managed<Gtk::Button>();
    again->set_name("usb-empty-refresh");
    again->get_style_context()->add_class("orvik-usb-plain");
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    inner->pack_start(*Gtk::make_managed<Gtk::Image>("view-refresh-symbolic", Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
    inner->pack_start(*Gtk::make_managed<Gtk::Label>(l10n->refresh()), Gtk::PACK_SHRINK);
    again->add(*inner);
    again->set_halign(Gtk::ALIGN_CENTER);
    // Does the same as Refresh in the header; the model check covers a click after shutDown.
    again->signal_clicked().connect([this] {
      if (_model) _model->loadStatus();
    });
    empty->pack_start(*again, Gtk::PACK_SHRINK);
    _content->pack_start(*empty, Gtk::PACK_EXPAND_WIDGET);
  }
  // The new widgets are hidden until shown, and a hidden button could not take the focus below.
  _content->show_all();
  // When the old widget has no usable successor, Refresh takes the focus. Pressing
  // usb-device-1-connect leads there: the busy row has a spinner in place of its buttons, so the
  // search by name fails.
  if (!focusName.empty() && !refocus(*_content, focusName)) _refresh->grab_focus();
}

// Expects a model and a catalogue and checks neither; _redraw, which calls it, has already
// returned if one is missing.
Gtk::Widget* UsbPanelView::_buildDeviceItem(const UsbDeviceInfo& d, int index) {
  auto l10n = orvik::DialogUtils::catalogOf(*this);
  const std::string base = "usb-device-" + std::to_string(index);
  auto* row = Gtk::make_managed<Gtk::EventBox>();
  row->set_name(base);
  if (d.isConnected) row->get_style_context()->add_class("orvik-usb-row-on");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  line->set_border_width(8);
  row->add(*line);

  auto* first = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>("drive-removable-media-symbolic", Gtk::ICON_SIZE_MENU);
  if (d.isConnected) icon->get_style_context()->add_class("orvik-usb-icon-on");
  first->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  names->set_valign(Gtk::ALIGN_CENTER);
  // The description comes from the device: plain text, never markup.
  auto* name = label(base + "-name", d.description);
  name->set_use_markup(false);
  // A long description is cut with an ellipsis to fit the column, and the tooltip gives it in
  // full.
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_tooltip_text(d.description);
  if (d.isConnected) name->get_style_context()->add_class("orvik-usb-name-on");
  names->pack_start(*name, Gtk::PACK_SHRINK);
  // The second line exists just for connected devices, so a row grows when its device connects.
  if (d.isConnected) {
    auto* vm = label(base + "-vm", l10n->connectedToVm());
    vm->get_style_context()->add_class("orvik-usb-vm");
    names->pack_start(*vm, Gtk::PACK_SHRINK);
  }
  first->pack_start(*names, Gtk::PACK_EXPAND_WIDGET);

  auto* vidpid = label(base + "-vidpid", formatVidPid(d.vendorId, d.productId));
  vidpid->get_style_context()->add_class("orvik-usb-mono");

  auto* ops = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  ops->set_size_request(140, -1);
  ops->set_halign(Gtk::ALIGN_CENTER);
  // While an operation runs, the spinner replaces both buttons, so the row cannot start a second
  // one for the same device.
  if (_model->operationInProgress(d.id)) {
    auto* busy = Gtk::make_managed<Gtk::Spinner>();
    busy->set_name(base + "-busy");
    busy->set_size_request(18, 18);
    busy->start();
    ops->set_center_widget(*busy);
  } else {
    auto* connect = Gtk::make_managed<Gtk::Button>(l10n->connect());
    connect->set_name(base + "-connect");
    connect->set_size_request(60, 28);
    // Colour and sensitivity come from different sources: the connection state picks the colour,
    // while the model decides whether the button can be pressed. A free device can thus have a
    // connect button that is disabled.
    connect->get_style_context()->add_class(d.isConnected ? "orvik-usb-grey" : "orvik-usb-connect");
    connect->set_sensitive(_model->canConnect(d));
    // The device is captured by value, because the reference points into the model's list, which
    // may change before the click.
    connect->signal_clicked().connect([this, d] {
      if (_model) _model->connectDevice(d);
    });
    auto* release = Gtk::make_managed<Gtk::Button>(l10n->disconnectButton());
    release->set_name(base + "-disconnect");
    release->set_size_request(60, 28);
    release->get_style_context()->add_class(d.isConnected ? "orvik-usb-disconnect" : "orvik-usb-grey");
    release->set_sensitive(_model->canDisconnect(d));
    release->signal_clicked().connect([this, d] {
      if (_model) _model->disconnectDevice(d);
    });
    ops->pack_start(*connect, Gtk::PACK_SHRINK);
    ops->pack_start(*release, Gtk::PACK_SHRINK);
  }

  line->pack_start(*first, Gtk::PACK_EXPAND_WIDGET);
  // A fixed width, as in the heading, so the column does not depend on the text in the single row.
  vidpid->set_size_request(kVidPidWidth, -1);
  line->pack_start(*vidpid, Gtk::PACK_SHRINK);
  line->pack_start(*ops, Gtk::PACK_SHRINK);
  return row;
}

// ---- the overlay ------------------------------------------------------------

std::function<std::shared_ptr<UsbPanelBinding>()>& UsbManagerPanel::bindingSource() {
  // Returned by reference, so a caller can replace the source before a view is made. The default
  // asks for the SpiceUsbredir instance when called, not when this static is set up.
  static std::function<std::shared_ptr<UsbPanelBinding>()> source = [] {
    return usbPanelBinding(spice_usbredir::SpiceUsbredir::instance());
  };
  return source;
}

// Both are needed: the request to show the panel and a redirection object in the state.
bool UsbManagerPanel::wanted() const { return _state._showUsbManager && _state._spiceUsbredir != nullptr; }

SessionPanelView* UsbManagerPanel::makeView() {
  std::shared_ptr<UsbPanelBinding> binding;
  // Obtaining the binding may throw. The error is logged and a null view returned, so callers must
  // be ready for a panel that could not be made.
  try {
    binding = bindingSource()();
  } catch (const std::exception& e) {
    orvik_log::LogService::instance().error(std::string("USB panel: no SPICE binding: ") + e.what());
    return nullptr;
  }
  // Closing goes through the state, whose flag wanted reads, so the view does not take itself
  // down.
  return new UsbPanelView(binding, [this] { _state._closeUsbManager(); });
}

}  // namespace orvik_webrtc
