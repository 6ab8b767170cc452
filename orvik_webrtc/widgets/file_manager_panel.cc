/*
 * Shows a two-pane file manager over a session: drives on the left, local and remote files side by
 * side, and running transfers below. FilePanelView builds its fixed frame in the constructor and
 * waits until it is realized to create the model and listen to the service. Clicks go to the
 * service or the model, whose change notices lead back to _redraw(). That method compares text
 * signatures of what is shown with those last drawn, and rebuilds the panes or the transfer list
 * only when they differ. shutDown() cuts the view off from both, and FileManagerPanel decides when
 * a view is wanted and creates it.
 */
#include "orvik_webrtc/widgets/file_manager_panel.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/image.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_log/log_service.h>
#include <toolkit/provider.h>
#include <toolkit/toast.h>

#include <algorithm>
#include <cstdlib>

#include "orvik/utils/dialog_utils.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"

namespace orvik_webrtc {

namespace {

// The provider covers the whole screen, so every selector starts from a class of this panel.
// Specificity matters too: the label rules name "label" to outrank the general label colour. The
// accent button has the same weight as button:hover and stays blue under the pointer only because
// its rule comes later.
constexpr const char* kCss = R"(
.orvik-file-backdrop { background-color: rgba(0,0,0,0.87); }
.orvik-file-box { background-color: #2b2b33; border-radius: 12px; border: 1px solid rgba(255,255,255,0.08); }
.orvik-file-box label { color: rgba(255,255,255,0.87); }
.orvik-file-box label.orvik-file-title { font-weight: bold; font-size: 16px; color: #ffffff; }
.orvik-file-box label.orvik-file-dim { color: rgba(255,255,255,0.5); font-size: 11px; }
.orvik-file-box label.orvik-file-badge { background-color: rgba(33,150,243,0.35); border-radius: 10px; padding: 1px 8px; }
.orvik-file-box label.orvik-file-path { background-color: rgba(255,255,255,0.06); border-radius: 4px; padding: 3px 6px; }
.orvik-file-box label.orvik-file-error { color: #ff8a80; }
.orvik-file-box .orvik-file-current { background-color: rgba(33,150,243,0.18); }
.orvik-file-box .orvik-file-current label { font-weight: bold; }
.orvik-file-box .orvik-file-selected { background-color: rgba(33,150,243,0.22); }
.orvik-file-box button { background-image: none; color: #ffffff; border-color: transparent; background-color: transparent; }
.orvik-file-box button:hover, .orvik-file-box button:focus { background-color: rgba(255,255,255,0.12); }
.orvik-file-box button.orvik-file-accent { background-color: #2196f3; }
.orvik-file-box .orvik-file-drives { background-color: rgba(0,0,0,0.18); }
.orvik-file-box scrolledwindow, .orvik-file-box viewport { background-color: transparent; }
.orvik-file-box progressbar.orvik-file-green progress { background-color: #4caf50; border-color: #4caf50; }
.orvik-file-box progressbar.orvik-file-red progress { background-color: #f44336; border-color: #f44336; }
.orvik-file-box progressbar.orvik-file-blue progress { background-color: #2196f3; border-color: #2196f3; }
.orvik-file-box separator { background-color: rgba(255,255,255,0.12); }
)";

// The button shows no text, so the tooltip is what tells the user its purpose. The name is also
// what refocus() looks for after a rebuild, so it must be the same each time the button is built.
Gtk::Button* iconButton(const std::string& name, const char* icon, const std::string& tooltip) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  b->set_relief(Gtk::RELIEF_NONE);
  b->add(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU));
  b->set_tooltip_text(tooltip);
  return b;
}

// Used where the action should be readable without a tooltip. The text goes into a label inside a
// box because the button's single child has to hold both icon and text.
Gtk::Button* textButton(const std::string& name, const char* icon, const std::string& text) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_name(name);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  inner->pack_start(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
  inner->pack_start(*Gtk::make_managed<Gtk::Label>(text), Gtk::PACK_SHRINK);
  b->add(*inner);
  return b;
}

// Text that may come from the server: never markup, cut in the middle.
Gtk::Label* nameLabel(const std::string& name, const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>();
  l->set_name(name);
  l->set_use_markup(false);
  l->set_text(text);
  l->set_xalign(0);
  // With the middle cut, both the start of a name and its extension stay readable.
  l->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  // A line break inside a name then cannot make its row taller than the others.
  l->set_single_line_mode(true);
  // A long name asks for no more room than a short one: the row gives it
  // what there is and the middle is cut.
  l->set_max_width_chars(8);
  return l;
}

// Unlike nameLabel() this one asks for the full width of its text, so it suits titles and figures;
// the error texts turn on wrapping themselves. Markup is off here as well, since errors and sizes
// are shown as they come.
Gtk::Label* plainLabel(const std::string& name, const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>();
  l->set_name(name);
  l->set_use_markup(false);
  l->set_text(text);
  l->set_xalign(0);
  return l;
}

// There is no default case, so a compiler that checks enum switches can point out a kind added
// later. The return after the switch covers a value outside the enum.
const char* fileIcon(FileKind kind) {
  switch (kind) {
    case FileKind::folder: return "folder-symbolic";
    case FileKind::image: return "image-x-generic-symbolic";
    case FileKind::video: return "video-x-generic-symbolic";
    case FileKind::audio: return "audio-x-generic-symbolic";
    case FileKind::document: return "x-office-document-symbolic";
    case FileKind::table: return "x-office-spreadsheet-symbolic";
    case FileKind::archive: return "package-x-generic-symbolic";
    case FileKind::code: return "text-x-script-symbolic";
    case FileKind::other: return "text-x-generic-symbolic";
  }
  return "text-x-generic-symbolic";
}

// Built like fileIcon(): each kind has its case, and a value outside the enum gets the hard disk
// icon.
const char* driveIcon(DriveKind kind) {
  switch (kind) {
    case DriveKind::home: return "user-home-symbolic";
    case DriveKind::computer: return "computer-symbolic";
    case DriveKind::usb: return "drive-removable-media-symbolic";
    case DriveKind::storage: return "drive-harddisk-symbolic";
  }
  return "drive-harddisk-symbolic";
}

// Keeps an unset HOME (nullopt) apart from one set to an empty string. Both the signature and the
// drive list use this reading, so they agree on which root is home.
std::optional<std::string> homeEnv() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

// Searches depth first and stops at the first widget that has the name and can take the focus now.
// A match that is insensitive or hidden is passed over, and the search goes on below it and beside
// it. False means that nothing took the focus, and the caller must choose another place.
bool refocus(Gtk::Widget& at, const std::string& name) {
  if (at.get_name() == name && at.get_sensitive() && at.get_can_focus() && at.get_visible()) {
    at.grab_focus();
    return true;
  }
  if (auto* c = dynamic_cast<Gtk::Container*>(&at))
    for (auto* child : c->get_children())
      if (refocus(*child, name)) return true;
  return false;
}

}  // namespace

// No text is set here, because the catalog is looked up from the widget itself in _start(). Until
// then the title and the close button's tooltip are empty.
FilePanelView::FilePanelView(std::shared_ptr<FileManagerService> service, std::function<void()> onClose)
    : _service(std::move(service)), _onClose(std::move(onClose)) {
  _css = Gtk::CssProvider::create();
  _css->load_from_data(kCss);
  // Added to the screen and not to this widget, so it would outlive the view if the destructor did
  // not remove it.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), _css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The upload button calls this member and not _openPicker() directly, so assigning another
  // function replaces the dialog without touching the button.
  pickFiles = [this](std::function<void(std::vector<std::string>)> done) { _openPicker(std::move(done)); };

  _box = _buildBackdrop("file-panel", "orvik-file-backdrop", "file-panel-box", "orvik-file-box", {90, 80, 1300, 750},
                        [this] {
                          if (_onClose) _onClose();
                        });

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  column->set_border_width(14);
  _box->add(*column);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(*Gtk::make_managed<Gtk::Image>("folder-open-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR),
                     Gtk::PACK_SHRINK);
  _title = plainLabel("file-title", "");
  _title->get_style_context()->add_class("orvik-file-title");
  header->pack_start(*_title, Gtk::PACK_SHRINK);
  _close = iconButton("file-close", "window-close-symbolic", "");
  // _onClose is tested at each click because shutDown() empties it, and calling an empty
  // std::function throws.
  _close->signal_clicked().connect([this] {
    if (_onClose) _onClose();
  });
  header->pack_end(*_close, Gtk::PACK_SHRINK);
  column->pack_start(*header, Gtk::PACK_SHRINK);
  _body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  _body->set_name("file-body");
  column->pack_start(*_body, Gtk::PACK_EXPAND_WIDGET);
  _footer = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _footer->set_name("file-transfers");
  column->pack_start(*_footer, Gtk::PACK_SHRINK);
  // This shows the empty transfer area as well; the first _redraw() hides it when there are no
  // transfers.
  show_all();

  // Realizing can happen more than once in a widget's life, which is why _start() guards itself
  // with _started.
  signal_realize().connect([this] { _start(); });
}

// shutDown() comes first, so no notice from the service or the model can reach a view that is
// being taken apart.
FilePanelView::~FilePanelView() {
  shutDown();
  if (_css) Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), _css);
}

// Leaves the widgets standing but disconnected. The destructor calls it again, so each step has to
// bear being repeated.
void FilePanelView::shutDown() {
  _serviceWatch.cancel();
  // Idle callbacks already queued hold a weak pointer to this. Once it is reset they find it
  // expired and return before using the view.
  _alive.reset();
  // _redraw() returns at once without a model, so the panes are not rebuilt after this point.
  _model.reset();
  _onClose = nullptr;
}

// The order matters: the catalog is needed by the model, and the model by the signature and the
// panes that the first _redraw() makes. _started is never set back here, so realizing again keeps
// the model and its selections.
void FilePanelView::_start() {
  if (_started) return;
  _started = true;
  _l10n = orvik::DialogUtils::catalogOf(*this);
  // The build methods use _l10n without a test, so an English catalog stands in when the widget
  // tree offers none.
  if (!_l10n) _l10n = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  _model = std::make_unique<FilePanelModel>(_service, _l10n);
  // A change in the model redraws directly, while a change in the service is queued for an idle
  // turn.
  _model->onChanged = [this] { _redraw(); };
  _model->onToast = [this](const PanelToast& t) {
    toolkit::ToastOptions options;
    options.background = 0xFFD32F2F;
    // Zero or less keeps the toolkit's own duration. The test must come before the cast: -1 as a
    // 32-bit unsigned would be 4294967295 ms.
    if (t.durationMs > 0) options.durationMs = static_cast<unsigned>(t.durationMs);
    toolkit::showToast(*this, t.text, options);
  };
  _serviceWatch = _service->addListener([this] {
    // One queued redraw is enough for any number of notices, because _redraw() reads the service's
    // state when it runs and not when the notice came.
    if (_redrawQueued) return;
    _redrawQueued = true;
    // Many changes a second while a file moves: one redraw for each turn of the loop.
    Glib::signal_idle().connect_once([this, alive = std::weak_ptr<int>(_alive)] {
      if (alive.expired()) return;
      // Cleared before drawing, so a change announced during _redraw() queues another turn and is
      // not lost.
      _redrawQueued = false;
      _redraw();
    });
  });
  _title->set_text(_l10n->fileManager());
  _close->set_tooltip_text(_l10n->close());
  _redraw();
  _close->grab_focus();
  // After the first frame the remote pane opens at the default directory.
  Glib::signal_idle().connect_once([service = _service, alive = std::weak_ptr<int>(_alive)] {
    if (alive.expired()) return;
    service->loadRemoteDirectory("").detach();
  });
}

// Each half is handled by itself: a new signature rebuilds it, an equal one leaves its widgets
// alone. Ticking a file, for instance, changes the body signature and keeps the transfer list,
// with its scroll position, as it is.
void FilePanelView::_redraw() {
  if (!_model) return;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  auto* focus = window ? window->get_focus() : nullptr;
  // Taken before anything is deleted, since the focused widget may be among what goes. Focus
  // outside the box gives an empty name, and then the focus is not moved at all.
  const std::string focusName = focus && focus->is_ancestor(*_box) ? focus->get_name() : "";
  // While a file moves only the transfers change: the panes, and where their
  // lists are scrolled, stay as they are.
  const std::string body = _bodySignature();
  if (body != _drawnBody) {
    _drawnBody = body;
    // get_children() returns a list of its own, so deleting a child, which also takes it out of
    // the box, does not disturb the loop.
    for (auto* child : _body->get_children()) delete child;
    auto* drives = _buildDriveList();
    drives->set_size_request(160, -1);
    _body->pack_start(*drives, Gtk::PACK_SHRINK);
    // The two panes share the width equally, whatever their names' lengths.
    auto* panes = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    panes->set_homogeneous(true);
    panes->pack_start(*_buildFilePanel(true), Gtk::PACK_EXPAND_WIDGET);
    // The separator sits in a box with the remote pane, because as a direct child of the
    // homogeneous box it would be given a third of the width.
    auto* remote = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    remote->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL), Gtk::PACK_SHRINK);
    remote->pack_start(*_buildFilePanel(false), Gtk::PACK_EXPAND_WIDGET);
    panes->pack_start(*remote, Gtk::PACK_EXPAND_WIDGET);
    _body->pack_start(*panes, Gtk::PACK_EXPAND_WIDGET);
    _body->show_all();
  }
  const auto transfers = _service->activeTransfers();
  const std::string footer = _footerSignature(transfers);
  if (footer == _drawnFooter) {
    // Rows and transfers are matched by position. Equal signatures mean the same ids in the same
    // order, so row i still belongs to transfer i.
    for (size_t i = 0; i < transfers.size() && i < _transferRows.size(); ++i) _updateTransferItem(i, transfers[i]);
  } else {
    _drawnFooter = footer;
    for (auto* child : _footer->get_children()) delete child;
    // The entries point at labels and bars just deleted. They must go before _buildFooter(), which
    // appends the new ones from index 0.
    _transferRows.clear();
    if (!transfers.empty()) {
      _footer->pack_start(*_buildFooter(), Gtk::PACK_SHRINK);
      _footer->show_all();
      _footer->show();
    } else {
      _footer->hide();
    }
  }
  // Finds the new widget that bears the old one's name. If Up leads to an empty path, the new Up
  // button is insensitive and the focus goes to the close button, so the keyboard still has a
  // place in the panel.
  if (!focusName.empty() && !refocus(*_box, focusName)) _close->grab_focus();
}

// Whatever the drive list or the panes display has to be part of this text; something left out
// would change without being redrawn. The sizes are included because the rows show them.
std::string FilePanelView::_bodySignature() {
  std::string sig;
  // The length in front keeps neighbouring parts apart: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc". Joined plainly, both would read "abc".
  auto add = [&sig](const std::string& part) {
    sig += std::to_string(part.size());
    sig += ':';
    sig += part;
  };
  for (const auto& d : _service->driveRoots()) add(d);
  const auto home = homeEnv();
  // The home directory affects the drives' names and icons. The line break stands for an unset
  // HOME, so it differs from an empty one.
  add(home.value_or("\n"));
  for (bool local : {true, false}) {
    add(local ? _service->localCurrentPath() : _service->remoteCurrentPath());
    add((local ? _service->isLoadingLocal() : _service->isLoadingRemote()) ? "L" : "-");
    const auto& error = local ? _service->localError() : _service->remoteError();
    // The "E" in front tells an error with an empty text from no error, which is "-".
    add(error ? "E" + *error : "-");
    for (const auto& e : local ? _service->localEntries() : _service->remoteEntries())
      add(e.name + (e.isDirectory ? "/" : "") + std::to_string(e.size));
    add("|");
    for (const auto& n : _model->selection(local).names()) add(n);
    add("|");
  }
  return sig;
}

// Lists the local roots only; choosing one loads it into the local pane. Without roots it returns
// early, with a centred note in place of the list.
Gtk::Widget* FilePanelView::_buildDriveList() {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  column->set_name("file-drives");
  column->get_style_context()->add_class("orvik-file-drives");
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  heading->set_border_width(6);
  heading->pack_start(*Gtk::make_managed<Gtk::Image>("drive-harddisk-symbolic", Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
  heading->pack_start(*plainLabel("file-drives-title", _l10n->drives()), Gtk::PACK_SHRINK);
  column->pack_start(*heading, Gtk::PACK_SHRINK);
  const auto& roots = _service->driveRoots();
  if (roots.empty()) {
    auto* none = plainLabel("file-drives-none", _l10n->noDrivesAvailable());
    none->set_xalign(0.5);
    column->pack_start(*none, Gtk::PACK_EXPAND_WIDGET);
    return column;
  }
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  const auto home = homeEnv();
  int i = 0;
  for (const auto& path : roots) {
    // Depends on the local path, which is in the body signature, so the mark moves when the user
    // goes to another drive.
    const bool current = isCurrentDrive(path, _service->localCurrentPath());
    auto* row = Gtk::make_managed<Gtk::Button>();
    row->set_name("file-drive-" + std::to_string(i));
    row->set_relief(Gtk::RELIEF_NONE);
    row->set_tooltip_text(path);
    if (current) row->get_style_context()->add_class("orvik-file-current");
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    line->pack_start(*Gtk::make_managed<Gtk::Image>(driveIcon(driveKind(path, home)), Gtk::ICON_SIZE_MENU),
                     Gtk::PACK_SHRINK);
    line->pack_start(*nameLabel("file-drive-" + std::to_string(i) + "-name", driveName(path, home, *_l10n)),
                     Gtk::PACK_EXPAND_WIDGET);
    // The arrow points towards the panes, which lie to the left of the drives when the text runs
    // from right to left.
    if (current)
      line->pack_end(*Gtk::make_managed<Gtk::Image>(get_direction() == Gtk::TEXT_DIR_RTL ? "go-previous-symbolic"
                                                                                          : "go-next-symbolic",
                                                    Gtk::ICON_SIZE_MENU),
                     Gtk::PACK_SHRINK);
    row->add(*line);
    // The path is copied into the handler, because the loop's reference is good only as long as
    // the service's list stays unchanged.
    row->signal_clicked().connect([this, path] { _service->loadLocalDirectory(path).detach(); });
    list->pack_start(*row, Gtk::PACK_SHRINK);
    ++i;
  }
  scroll->add(*list);
  column->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  return column;
}

// Builds either pane. The flag picks the texts, the service's calls and the name prefix, so
// "file-local-up" and "file-remote-up" are the same button on the two sides. Handlers capture the
// flag and not the values read here, so they act on the state at the time of the click.
Gtk::Widget* FilePanelView::_buildFilePanel(bool local) {
  const std::string p = local ? "file-local" : "file-remote";
  auto& sel = _model->selection(local);
  auto* pane = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  pane->set_name(p);
  pane->set_border_width(6);

  auto* line1 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  line1->pack_start(*Gtk::make_managed<Gtk::Image>(local ? "computer-symbolic" : "network-server-symbolic",
                                                   Gtk::ICON_SIZE_MENU),
                    Gtk::PACK_SHRINK);
  line1->pack_start(*plainLabel(p + "-title", local ? _l10n->localFiles() : _l10n->remoteFiles()), Gtk::PACK_SHRINK);
  // The badge and its clear button exist only while something is selected. The selection is in the
  // body signature, so the first file ticked brings them in and the last one unticked takes them
  // out.
  if (!sel.empty()) {
    auto* badge = plainLabel(p + "-selected", _l10n->selectedItems(static_cast<int>(sel.size())));
    badge->get_style_context()->add_class("orvik-file-badge");
    line1->pack_start(*badge, Gtk::PACK_SHRINK);
    auto* clear = iconButton(p + "-clear", "edit-clear-symbolic", _l10n->clearSelection());
    clear->signal_clicked().connect([this, local] { _model->clearSelection(local); });
    line1->pack_start(*clear, Gtk::PACK_SHRINK);
  }
  pane->pack_start(*line1, Gtk::PACK_SHRINK);

  const std::string& current = local ? _service->localCurrentPath() : _service->remoteCurrentPath();
  auto* line2 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  auto* home = iconButton(p + "-home", "go-home-symbolic", _l10n->homeDirectory());
  // The two sides name their home differently: the local one is asked for as a path, the remote
  // one is the empty path.
  home->signal_clicked().connect([this, local] {
    if (local)
      _service->loadLocalDirectory(FileManagerService::getUserHomeDirectory()).detach();
    else
      _service->loadRemoteDirectory("").detach();
  });
  auto* up = iconButton(p + "-up", "go-up-symbolic", _l10n->parentDirectory());
  // An empty path is the one shown as "~", and there is nothing above it to go to.
  up->set_sensitive(!current.empty());
  up->signal_clicked().connect([this, local] {
    if (local)
      _service->navigateLocalUp().detach();
    else
      _service->navigateRemoteUp().detach();
  });
  // Shared by the refresh button and the retry button below the error. The path is read at the
  // click.
  auto reload = [this, local] {
    if (local)
      _service->loadLocalDirectory(_service->localCurrentPath()).detach();
    else
      _service->loadRemoteDirectory(_service->remoteCurrentPath()).detach();
  };
  auto* refresh = iconButton(p + "-refresh", "view-refresh-symbolic", _l10n->refresh());
  refresh->signal_clicked().connect(reload);
  auto* path = nameLabel(p + "-path", current.empty() ? "~" : current);
  path->get_style_context()->add_class("orvik-file-path");
  path->set_tooltip_text(current.empty() ? "~" : current);
  line2->pack_start(*home, Gtk::PACK_SHRINK);
  line2->pack_start(*up, Gtk::PACK_SHRINK);
  line2->pack_start(*refresh, Gtk::PACK_SHRINK);
  line2->pack_start(*path, Gtk::PACK_EXPAND_WIDGET);
  // The accent button has three states. With files selected it transfers them all, up or down by
  // side; with none, the local pane offers the file picker, and the remote pane has no button,
  // since there is nothing to name for download.
  if (!sel.empty()) {
    auto* action = textButton(p + "-action", local ? "go-up-symbolic" : "go-down-symbolic",
                              local ? _l10n->uploadSelected() : _l10n->downloadSelected());
    action->get_style_context()->add_class("orvik-file-accent");
    action->signal_clicked().connect([this, local] { _model->runBatch(local); });
    line2->pack_start(*action, Gtk::PACK_SHRINK);
  } else if (local) {
    auto* action = textButton(p + "-action", "go-up-symbolic", _l10n->upload());
    action->get_style_context()->add_class("orvik-file-accent");
    action->signal_clicked().connect([this] {
      pickFiles([this](std::vector<std::string> paths) {
        // Cancelling the picker gives an empty list, and then no upload starts.
        if (_model && !paths.empty()) _model->uploadPicked(paths);
      });
    });
    line2->pack_start(*action, Gtk::PACK_SHRINK);
  }
  pane->pack_start(*line2, Gtk::PACK_SHRINK);

  const bool loading = local ? _service->isLoadingLocal() : _service->isLoadingRemote();
  const auto& error = local ? _service->localError() : _service->remoteError();
  const auto& entries = local ? _service->localEntries() : _service->remoteEntries();
  // The order of the tests decides what is seen when several hold: loading hides an earlier error,
  // and an error hides entries still in the list. So a retry shows the spinner and not the old
  // message.
  if (loading) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_name(p + "-loading");
    spinner->set_size_request(28, 28);
    spinner->start();
    pane->pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
  } else if (error) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    box->set_valign(Gtk::ALIGN_CENTER);
    box->pack_start(*Gtk::make_managed<Gtk::Image>("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG), Gtk::PACK_SHRINK);
    auto* text = plainLabel(p + "-error", *error);
    text->set_xalign(0.5);
    text->set_justify(Gtk::JUSTIFY_CENTER);
    text->set_line_wrap(true);
    text->get_style_context()->add_class("orvik-file-error");
    box->pack_start(*text, Gtk::PACK_SHRINK);
    auto* retry = textButton(p + "-retry", "view-refresh-symbolic", _l10n->retry());
    retry->set_halign(Gtk::ALIGN_CENTER);
    retry->signal_clicked().connect(reload);
    box->pack_start(*retry, Gtk::PACK_SHRINK);
    pane->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  } else if (!entries.empty()) {
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    // No sideways scrolling: the names are cut to the pane's width, and the size and the transfer
    // button stay in view.
    scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    list->set_name(p + "-list");
    int i = 0;
    // The index becomes part of the row's name, so after a rebuild the focus returns to the same
    // position, which may by then hold another file.
    for (const auto& e : entries) list->pack_start(*_buildFileItem(local, e, i++), Gtk::PACK_SHRINK);
    scroll->add(*list);
    pane->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  } else {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    box->set_valign(Gtk::ALIGN_CENTER);
    box->pack_start(*Gtk::make_managed<Gtk::Image>("folder-open-symbolic", Gtk::ICON_SIZE_DIALOG), Gtk::PACK_SHRINK);
    auto* text = plainLabel(p + "-empty", _l10n->emptyDirectory());
    text->set_xalign(0.5);
    box->pack_start(*text, Gtk::PACK_SHRINK);
    pane->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  }
  return pane;
}

// A row has three parts: a tick box, the body and a transfer button. A directory has neither the
// first nor the last, and gets empty boxes of the same width so the names line up with those of
// the files.
Gtk::Widget* FilePanelView::_buildFileItem(bool local, const FileEntry& e, int index) {
  const std::string base = std::string(local ? "file-local" : "file-remote") + "-row-" + std::to_string(index);
  // Directories are left out even if the selection holds an entry of the same name, since they
  // cannot be ticked.
  const bool selected = !e.isDirectory && _model->selection(local).contains(e.name);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  if (selected) row->get_style_context()->add_class("orvik-file-selected");
  if (e.isDirectory) {
    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_size_request(24, -1);
    row->pack_start(*space, Gtk::PACK_SHRINK);
  } else {
    auto* check = Gtk::make_managed<Gtk::CheckButton>();
    check->set_name(base + "-check");
    // Set before the handler is connected, so giving the box its first state does not count as a
    // click.
    check->set_active(selected);
    check->set_size_request(24, -1);
    check->signal_toggled().connect([this, local, name = e.name, check] {
      auto& sel = _model->selection(local);
      // toggle() flips the model, so it is called only when box and model disagree. A box just
      // ticked for "a.txt" calls it if the model lacks that name; if the name is already there,
      // flipping would remove it.
      if (check->get_active() != sel.contains(name)) _model->toggle(local, name);
    });
    row->pack_start(*check, Gtk::PACK_SHRINK);
  }
  // The row's body: a tap or Enter enters a directory or toggles a file.
  auto* main = Gtk::make_managed<Gtk::Button>();
  main->set_name(base);
  main->set_relief(Gtk::RELIEF_NONE);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  line->pack_start(*Gtk::make_managed<Gtk::Image>(fileIcon(fileKind(e.name, e.isDirectory)), Gtk::ICON_SIZE_MENU),
                   Gtk::PACK_SHRINK);
  auto* name = nameLabel(base + "-name", e.name);
  name->set_tooltip_text(e.name);
  line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  if (!e.isDirectory) {
    auto* size = plainLabel(base + "-size", formatFileSize(e.size));
    size->get_style_context()->add_class("orvik-file-dim");
    line->pack_end(*size, Gtk::PACK_SHRINK);
  }
  main->add(*line);
  // Name and kind are copied for the click, which comes long after the entry's reference was
  // passed in.
  main->signal_clicked().connect([this, local, n = e.name, dir = e.isDirectory] {
    if (dir) {
      if (local)
        _service->navigateLocalInto(n).detach();
      else
        _service->navigateRemoteInto(n).detach();
    } else {
      _model->toggle(local, n);
    }
  });
  row->pack_start(*main, Gtk::PACK_EXPAND_WIDGET);
  // A selected file loses its own button, because the pane's accent button now transfers the whole
  // selection. The empty box keeps the size column in its place.
  if (e.isDirectory || selected) {
    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_size_request(30, -1);
    row->pack_start(*space, Gtk::PACK_SHRINK);
  } else {
    auto* action = iconButton(base + "-action", local ? "go-up-symbolic" : "go-down-symbolic",
                              local ? _l10n->upload() : _l10n->download());
    action->set_size_request(30, -1);
    action->signal_clicked().connect([this, local, n = e.name] {
      if (local)
        _model->uploadOne(n);
      else
        _model->downloadOne(n);
    });
    row->pack_start(*action, Gtk::PACK_SHRINK);
  }
  return row;
}

// Also fills _transferRows, through _buildTransferItem(), so the caller has to empty that list
// beforehand.
Gtk::Widget* FilePanelView::_buildFooter() {
  auto transfers = _service->activeTransfers();
  auto* area = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  heading->pack_start(*plainLabel("file-transfers-title", _l10n->transferTasks(static_cast<int>(transfers.size()))),
                      Gtk::PACK_SHRINK);
  auto* clear = textButton("file-clear-completed", "edit-clear-all-symbolic", _l10n->clearCompleted());
  clear->signal_clicked().connect([this] { _service->clearCompletedTransfers(); });
  heading->pack_end(*clear, Gtk::PACK_SHRINK);
  area->pack_start(*heading, Gtk::PACK_SHRINK);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // A fixed height: a long list of transfers scrolls inside it and does not push the panes
  // together.
  scroll->set_size_request(-1, 150);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  int i = 0;
  for (const auto& t : transfers) list->pack_start(*_buildTransferItem(t, i++), Gtk::PACK_SHRINK);
  scroll->add(*list);
  area->pack_start(*scroll, Gtk::PACK_SHRINK);
  return area;
}

// What a transfer's row is built of; its figures are written in place.
std::string FilePanelView::_footerSignature(const std::vector<FileTransferItem>& transfers) const {
  std::string sig = std::to_string(transfers.size());
  for (const auto& t : transfers) {
    sig += '\n' + t.id + '\t' + t.fileName + '\t' + (t.isUpload ? "u" : "d") +
           std::to_string(static_cast<int>(t.status));
    // Only whether there is a speed counts, not its value, because that decides whether the row
    // has a speed label. Going from 0 to 500 rebuilds the list once; from 500 to 900 only the text
    // is rewritten.
    sig += t.status == FileTransferStatus::transferring && t.speed() > 0 ? "s" : "-";
    sig += '\t' + t.error.value_or("");
  }
  return sig;
}

namespace {

std::string bytesText(const FileTransferItem& t) {
  return formatFileSize(t.transferredBytes) + " / " + formatFileSize(t.totalSize);
}

}  // namespace

// The remaining time is added only when it is above zero, so a transfer without an estimate shows
// its speed alone.
std::string FilePanelView::_speedText(const FileTransferItem& t) const {
  std::string text = formatSpeed(t.speed());
  const int64_t eta = t.eta();
  if (eta > 0) text += "  " + _l10n->remaining(formatDuration(eta, *_l10n));
  return text;
}

// Rewrites the figures in the existing widgets, which keeps the scroll position, and the cancel
// button stays the same widget under the pointer. The index must be within _transferRows; the loop
// in _redraw() sees to that.
void FilePanelView::_updateTransferItem(size_t index, const FileTransferItem& t) {
  const TransferRow& row = _transferRows[index];
  row.percent->set_text(formatPercent(t.progress));
  // Progress is in percent and the bar wants 0 to 1: 45 gives 0.45, and 104 is held at 1.0.
  row.bar->set_fraction(std::clamp(t.progress / 100.0, 0.0, 1.0));
  row.bytes->set_text(bytesText(t));
  if (row.speed) row.speed->set_text(_speedText(t));
}

// Keeps pointers to the parts that _updateTransferItem() rewrites. Icon, button, bar colour and
// error text are fixed at building, so what they depend on belongs in _footerSignature().
Gtk::Widget* FilePanelView::_buildTransferItem(const FileTransferItem& t, int index) {
  const std::string base = "file-transfer-" + std::to_string(index);
  auto* entry = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  entry->set_name(base);
  auto* line1 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  line1->pack_start(*Gtk::make_managed<Gtk::Image>(t.isUpload ? "go-up-symbolic" : "go-down-symbolic",
                                                   Gtk::ICON_SIZE_MENU),
                    Gtk::PACK_SHRINK);
  line1->pack_start(*nameLabel(base + "-name", t.fileName), Gtk::PACK_EXPAND_WIDGET);
  TransferRow row;
  row.percent = plainLabel(base + "-percent", formatPercent(t.progress));
  line1->pack_start(*row.percent, Gtk::PACK_SHRINK);
  // The buttons act on the transfer's id and not on its index, which shifts when an earlier
  // transfer is removed.
  const std::string id = t.id;
  // A running transfer can only be cancelled here; in any other state its button takes it off the
  // list.
  if (t.status == FileTransferStatus::transferring) {
    auto* cancel = iconButton(base + "-cancel", "process-stop-symbolic", _l10n->cancel());
    cancel->signal_clicked().connect([this, id] { _service->cancelTransfer(id); });
    line1->pack_start(*cancel, Gtk::PACK_SHRINK);
  } else {
    auto* remove = iconButton(base + "-remove", "window-close-symbolic", _l10n->remove());
    remove->signal_clicked().connect([this, id] { _service->removeTransfer(id); });
    line1->pack_start(*remove, Gtk::PACK_SHRINK);
  }
  entry->pack_start(*line1, Gtk::PACK_SHRINK);
  auto* bar = row.bar = Gtk::make_managed<Gtk::ProgressBar>();
  bar->set_name(base + "-bar");
  bar->set_fraction(std::clamp(t.progress / 100.0, 0.0, 1.0));
  switch (transferBar(t.status)) {
    case TransferBar::green: bar->get_style_context()->add_class("orvik-file-green"); break;
    case TransferBar::red: bar->get_style_context()->add_class("orvik-file-red"); break;
    case TransferBar::blue: bar->get_style_context()->add_class("orvik-file-blue"); break;
  }
  entry->pack_start(*bar, Gtk::PACK_SHRINK);
  auto* line3 = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* bytes = row.bytes = plainLabel(base + "-bytes", bytesText(t));
  bytes->get_style_context()->add_class("orvik-file-dim");
  line3->pack_start(*bytes, Gtk::PACK_SHRINK);
  // The same condition as in _footerSignature(), and the two must change together, or a label
  // would be missing while there is a speed to show.
  if (t.status == FileTransferStatus::transferring && t.speed() > 0) {
    auto* s = row.speed = plainLabel(base + "-speed", _speedText(t));
    s->get_style_context()->add_class("orvik-file-dim");
    line3->pack_end(*s, Gtk::PACK_SHRINK);
  }
  entry->pack_start(*line3, Gtk::PACK_SHRINK);
  if (t.error) {
    auto* err = plainLabel(base + "-error", *t.error);
    err->get_style_context()->add_class("orvik-file-error");
    err->set_line_wrap(true);
    entry->pack_start(*err, Gtk::PACK_SHRINK);
  }
  // The order of these additions is the order of the transfers, which is how _redraw() finds a row
  // by its index.
  _transferRows.push_back(row);
  return entry;
}

// Returns at once with the dialog still open; the answer comes later through done, which is called
// on cancelling too, with an empty list. The dialog has no owner but its own response handler,
// which arranges its deletion.
void FilePanelView::_openPicker(std::function<void(std::vector<std::string>)> done) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  // The English words serve when the picker is opened before _start() has set the catalog.
  auto* dialog = new Gtk::FileChooserDialog(_l10n ? _l10n->upload() : "Upload", Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (window) dialog->set_transient_for(*window);
  dialog->set_modal(true);
  dialog->set_select_multiple(true);
  dialog->add_button(_l10n ? _l10n->cancel() : "Cancel", Gtk::RESPONSE_CANCEL);
  dialog->add_button(_l10n ? _l10n->upload() : "Upload", Gtk::RESPONSE_ACCEPT);
  dialog->set_default_response(Gtk::RESPONSE_ACCEPT);
  dialog->signal_response().connect([dialog, done = std::move(done)](int response) {
    std::vector<std::string> paths;
    if (response == Gtk::RESPONSE_ACCEPT)
      for (const auto& f : dialog->get_filenames()) paths.push_back(f);
    dialog->hide();
    // Deleted on a later turn of the loop, because this runs inside the dialog's own signal and
    // the handler still needs what it captured.
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
    done(paths);
  });
  dialog->show();
}

// ---- the overlay ------------------------------------------------------------

bool FileManagerPanel::wanted() const { return _state._showFileManager; }

// Without a file manager service among the layer's providers this logs an error and returns
// nullptr, so the caller must be ready for no view. The view shares ownership of the service, and
// its close action goes back to the page state, whose flag wanted() reads.
SessionPanelView* FileManagerPanel::makeView() {
  auto service = toolkit::Provider::maybeOf<FileManagerService>(layer());
  if (!service) {
    orvik_log::LogService::instance().error("File panel: the session has no file manager");
    return nullptr;
  }
  return new FilePanelView(service, [this] { _state._closeFileManager(); });
}

}  // namespace orvik_webrtc
