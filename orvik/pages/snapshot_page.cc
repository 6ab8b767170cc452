/*
 * Shows a desktop's snapshots in a modal card and rolls the desktop back to the one the user
 * picks. The static show opens the dialog, and its builder makes the page, which owns a
 * SnapshotPageState and follows it through a listener that runs rebuild. A click on a row starts
 * the restore in the state, which calls back through the SnapshotHost methods to ask, report and
 * close. Its restoring flag opens and closes a second dialog over the card. The listener has to be
 * attached before the load starts.
 */
#include "orvik/pages/snapshot_page.h"

#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <cmath>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

std::string snapshotCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-snapshot { background-color: #ffffff; border-radius: " + D::length(s, 16) + "; padding: " +
         D::length(s, 16) + " " + D::length(s, 18) + "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-snapshot-bar { background-color: " + accent + "; min-width: " + D::length(s, 4) +
         "; min-height: " + D::length(s, 18) + "; border-radius: 2px; margin-right: " + D::length(s, 8) + "; }\n";
  css += ".orvik-snapshot-title { font-size: " + D::font(s, 18) + "; font-weight: 600; color: #1f1f1f; }\n";
  // The radius of 15 is half the minimum size of 30, which makes the button round. The theme's
  // background image is switched off because it would be painted over the colour.
  css += ".orvik-snapshot button.orvik-snapshot-close { min-width: " + D::length(s, 30) + "; min-height: " +
         D::length(s, 30) + "; padding: 0; border-radius: " + D::length(s, 15) +
         "; background-image: none; background-color: #f1f3f6; border-color: transparent; box-shadow: none; "
         "font-size: " + D::font(s, 18) + "; }\n";
  css += ".orvik-snapshot button.orvik-snapshot-close:focus { background-color: #dfe3ea; }\n";
  css += ".orvik-snapshot-columns { margin-top: " + D::length(s, 14) + "; padding-bottom: " + D::length(s, 6) +
         "; border-bottom: 1px solid #e6e9ef; }\n";
  css += ".orvik-snapshot-columns label { font-size: " + D::font(s, 13) + "; color: #8a8f98; font-weight: 600; }\n";
  css += ".orvik-snapshot-row { padding: " + D::length(s, 8) + " 0; border-bottom: 1px solid #f0f2f5; }\n";
  css += ".orvik-snapshot-row label { font-size: " + D::font(s, 13) + "; color: #2b2f36; }\n";
  css += ".orvik-snapshot-row button { padding: 0 " + D::length(s, 2) + "; min-height: 0; background-image: none; "
         "background-color: transparent; border-color: transparent; box-shadow: none; }\n";
  // The colour is set on the label inside the button, because the row's label rule above colours
  // that label directly and would beat an inherited colour.
  css += ".orvik-snapshot-row button label { color: " + accent + "; }\n";
  css += ".orvik-snapshot-row button:focus { border-color: " + accent + "; }\n";
  css += ".orvik-snapshot-empty { color: #9e9e9e; font-size: " + D::font(s, 14) + "; }\n";
  css += ".orvik-snapshot-spinner { min-width: " + D::length(s, 36) + "; min-height: " + D::length(s, 36) + "; }\n";
  css += ".orvik-restoring { background-color: rgba(0,0,0,0.72); border-radius: " + D::length(s, 14) +
         "; padding: " + D::length(s, 24) + " " + D::length(s, 32) + "; }\n";
  css += ".orvik-restoring label { color: #ffffff; font-size: " + D::font(s, 15) + "; margin-top: " +
         D::length(s, 12) + "; }\n";
  css += ".orvik-restoring-spinner { min-width: " + D::length(s, 40) + "; min-height: " + D::length(s, 40) + "; }\n";
  return css;
}

// Makes a cell for the column titles and the rows alike. A positive width is a fixed request in
// pixels; 0 lets the cell take the space left over.
Gtk::Label* cell(const std::string& text, int width) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_ellipsize(Pango::ELLIPSIZE_END);
  // Together with the ellipsis this keeps the natural width tiny, so a long text is cut inside its
  // column instead of widening it.
  l->set_max_width_chars(1);
  if (width > 0)
    l->set_size_request(width, -1);
  else
    l->set_hexpand(true);
  return l;
}

}  // namespace

// Catalog and scale are looked up from the calling widget first, then captured by value with a
// copy of the VM, so the builder does not depend on the caller's variables.
toolkit::Future<void> SnapshotPage::show(Gtk::Widget& context, const VmModel& vm) {
  auto catalog = DialogUtils::catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  try {
    return toolkit::showDialog<void>(
        context,
        [=](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
          return Gtk::make_managed<SnapshotPage>(handle, vm, catalog, scale);
        },
        toolkit::DialogOptions{.barrierDismissible = true});
  } catch (const std::logic_error&) {
    // The finished future lets a caller that awaits the dialog carry on as if it had closed.
    LogService::instance().error(LogCategory::vm, "Cannot show the snapshot dialog", std::current_exception());
    return toolkit::Future<void>::ofValue();
  }
}

// Without a catalog or scale the page looks them up itself. The style sheet reads the member
// _scale, which is declared before _style and therefore already set.
SnapshotPage::SnapshotPage(toolkit::DialogHandle<void> handle, const VmModel& vm,
                           std::shared_ptr<orvik_i18n::AppLocalizations> catalog, std::shared_ptr<toolkit::Scale> scale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)),
      _scale(scale ? std::move(scale) : toolkit::Scale::current()),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, snapshotCss)) {
  set_name("snapshot-dialog");
  get_style_context()->add_class("orvik-snapshot");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  DialogUtils::provideCatalog(*this, _l10n);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  auto* bar = Gtk::make_managed<Gtk::Box>();
  bar->get_style_context()->add_class("orvik-snapshot-bar");
  bar->set_valign(Gtk::ALIGN_CENTER);
  header->pack_start(*bar, false, false);
  auto* title = Gtk::make_managed<Gtk::Label>(_l10n->snapshotTitle());
  title->set_name("snapshot-title");
  title->get_style_context()->add_class("orvik-snapshot-title");
  title->set_xalign(0);
  header->pack_start(*title, true, true);
  auto* close = Gtk::make_managed<Gtk::Button>("×");
  close->set_name("snapshot-close");
  close->get_style_context()->add_class("orvik-snapshot-close");
  close->signal_clicked().connect([this] { _handle.dismiss(); });
  toolkit::setCancelControl(*close);
  header->pack_end(*close, false, false);
  pack_start(*header, false, false);

  // rebuild computes the same three widths for the rows; change them in both places, or the titles
  // no longer stand above their columns.
  const int nameW = static_cast<int>(DialogUtils::pixels(*_scale, 70));
  const int dateW = static_cast<int>(DialogUtils::pixels(*_scale, 90));
  const int actionW = static_cast<int>(DialogUtils::pixels(*_scale, 50));
  _columns = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _columns->set_name("snapshot-columns");
  _columns->get_style_context()->add_class("orvik-snapshot-columns");
  _columns->set_spacing(8);
  _columns->pack_start(*cell(_l10n->name(), nameW), false, false);
  _columns->pack_start(*cell(_l10n->date(), dateW), false, false);
  _columns->pack_start(*cell(_l10n->remark(), 0), true, true);
  _columns->pack_start(*cell(_l10n->action(), actionW), false, false);
  // The children are shown here because the next line excludes the box and its content from
  // show_all. After that only rebuild decides whether the titles are visible.
  _columns->show_all_children();
  _columns->set_no_show_all(true);
  pack_start(*_columns, false, false);

  _body = Gtk::make_managed<Gtk::Stack>();
  _body->set_vexpand(true);
  auto* spinner = Gtk::make_managed<BusyCircle>();
  spinner->set_name("snapshot-spinner");
  spinner->get_style_context()->add_class("orvik-snapshot-spinner");
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  _body->add(*spinner, "loading");
  auto* empty = Gtk::make_managed<Gtk::Label>(_l10n->noSnapshotsAvailable());
  empty->set_name("snapshot-empty");
  empty->get_style_context()->add_class("orvik-snapshot-empty");
  _body->add(*empty, "empty");
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  _rows->set_name("snapshot-rows");
  scroller->add(*_rows);
  _body->add(*scroller, "rows");
  pack_start(*_body, true, true);
  // Must precede the first rebuild, since a Gtk::Stack switches only to a child that is itself
  // visible.
  show_all_children();

  // Passing false keeps the state from loading inside its constructor, when _state is still unset
  // and has no listener. rebuild dereferences _state, so the load starts only once both are in
  // place.
  _state = std::make_unique<SnapshotPageState>(*this, vm, _l10n, false);
  _sub = _state->addListener([this] { rebuild(); });
  _state->_loadSnapshots().detach();
  rebuild();
}

// Unsubscribing first keeps notifications from reaching rebuild during teardown. The state refers
// to this page as its host, so it goes while the page's members still exist. The restoring overlay
// is a dialog of its own, not a child of the card, and is dismissed separately.
SnapshotPage::~SnapshotPage() {
  _sub = {};
  _state.reset();
  _restoring.dismiss();
}

// A known screen width of up to 520 gives 90 percent of it, cut to whole pixels: 400 gives 360.
// Otherwise the card is 520 design units wide at the current scale.
int SnapshotPage::cardWidth() const {
  if (_scale->hasScreenSize() && _scale->screenWidth() <= 520) return static_cast<int>(_scale->screenWidth() * 0.9);
  return static_cast<int>(std::lround(DialogUtils::pixels(*_scale, 520)));
}

void SnapshotPage::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  minimum = natural = std::max(cardWidth(), 1);
}

// Content plays no part in the height, so the card keeps its size when the spinner gives way to
// the list or the empty text.
void SnapshotPage::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = static_cast<int>(std::lround(DialogUtils::pixels(*_scale, 450)));
}

void SnapshotPage::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

// Runs on each notification of the state, so it has to be repeatable. A failed first load ends on
// the "empty" page too, because the list then has no entries.
void SnapshotPage::rebuild() {
  const auto& st = *_state;
  _columns->set_visible(!st.isLoading() && !st.snapshots().empty());
  _body->set_visible_child(st.isLoading() ? "loading" : st.snapshots().empty() ? "empty" : "rows");
  // Rows are made once, after loading has ended; otherwise the notifications sent during a restore
  // would append them again.
  if (!st.isLoading() && !_rowsBuilt) {
    _rowsBuilt = true;
    const int nameW = static_cast<int>(DialogUtils::pixels(*_scale, 70));
    const int dateW = static_cast<int>(DialogUtils::pixels(*_scale, 90));
    const int actionW = static_cast<int>(DialogUtils::pixels(*_scale, 50));
    int i = 0;
    for (const auto& snap : st.snapshots()) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
      row->set_name("snapshot-row-" + std::to_string(i));
      row->get_style_context()->add_class("orvik-snapshot-row");
      row->set_spacing(8);
      row->pack_start(*cell(SnapshotPageState::nameOf(snap), nameW), false, false);
      row->pack_start(*cell(SnapshotPageState::timeOf(snap), dateW), false, false);
      row->pack_start(*cell(SnapshotPageState::descriptionOf(snap), 0), true, true);
      auto* link = Gtk::make_managed<Gtk::Button>(_l10n->rollback());
      link->set_name("snapshot-rollback-" + std::to_string(i));
      link->set_size_request(actionW, -1);
      // The snapshot is captured by copy, so the button does not depend on the state's list.
      link->signal_clicked().connect([this, snap] { _state->_restoreSnapshot(snap).detach(); });
      row->pack_start(*link, false, false);
      _rows->pack_start(*row, false, false);
      ++i;
    }
    _rows->show_all();
  }
  showRestoring(st.isRestoring());
}

// Does nothing when the overlay already matches the flag, as rebuild calls this every time.
void SnapshotPage::showRestoring(bool on) {
  if (on == _restoring.isOpen()) return;
  if (!on) {
    _restoring.close();
    return;
  }
  auto scale = _scale;
  auto text = _l10n->restoringSnapshot();
  // The future is dropped because the overlay is closed through its handle. If showDialog throws a
  // logic_error, the restore goes on without an overlay.
  try {
    (void)toolkit::showDialog<void>(*this, [this, scale, text](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
      // Keeping the handle lets isOpen report the overlay and a later call close it.
      _restoring = handle;
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      box->set_name("snapshot-restoring");
      box->get_style_context()->add_class("orvik-restoring");
      box->set_halign(Gtk::ALIGN_CENTER);
      box->set_valign(Gtk::ALIGN_CENTER);
      auto* spinner = Gtk::make_managed<BusyCircle>(0xFFFFFFFF);
      spinner->get_style_context()->add_class("orvik-restoring-spinner");
      spinner->set_halign(Gtk::ALIGN_CENTER);
      box->pack_start(*spinner, false, false);
      box->pack_start(*Gtk::make_managed<Gtk::Label>(text), false, false);
      // Holds the focus, so that keys reach nothing below it.
      box->set_can_focus(true);
      return box;
    });
  } catch (const std::logic_error&) {
  }
}

// Opens the shared confirmation, then relabels its button in place. This needs the confirmation to
// be the host's top dialog when showConfirm returns; if no matching button is found, the label
// stays as it was and the answer still arrives.
toolkit::Future<bool> SnapshotPage::confirmRestore(const std::string& message) {
  auto answer = DialogUtils::showConfirm(*this, message, _l10n->confirmRestore());
  // This confirmation's button says "Confirm" rather than "OK".
  if (auto host = toolkit::ModalHost::of(*this))
    if (auto* top = host->topDialog()) {
      // Walks the dialog's widget tree with an explicit stack and stops at the first widget named
      // "dialog-ok".
      std::vector<Gtk::Widget*> stack{top};
      while (!stack.empty()) {
        auto* w = stack.back();
        stack.pop_back();
        if (w->get_name() == "dialog-ok") {
          if (auto* b = dynamic_cast<Gtk::Button*>(w)) b->set_label(_l10n->confirm());
          break;
        }
        if (auto* c = dynamic_cast<Gtk::Container*>(w))
          for (auto* child : c->get_children()) stack.push_back(child);
      }
    }
  return answer;
}

toolkit::Future<void> SnapshotPage::showSuccess(const std::string& message) {
  return DialogUtils::showSuccess(*this, message);
}
toolkit::Future<void> SnapshotPage::showError(const std::string& message) {
  return DialogUtils::showError(*this, message);
}
void SnapshotPage::close() { _handle.close(); }

}  // namespace orvik
