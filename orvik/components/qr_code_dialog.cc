/*
 * Runs a QR code sign-in session and shows how it stands. _generateQrCode asks QrLoginService for
 * a code and, on success, starts a poll timer and a countdown; poll answers pass through
 * _checkStatus into _status. rebuild derives the view from the loading flag, the error, the status
 * and the picture, so code that changes one of these calls it afterwards. The build methods run
 * once, before the first rebuild, which uses the widgets they create. A confirmed session closes
 * the dialog and then hands token and user name to onSuccess.
 */
#include "orvik/components/qr_code_dialog.h"

#include <gdkmm/general.h>
#include <gdkmm/pixbufloader.h>
#include <glibmm/base64.h>
#include <gtkmm/stylecontext.h>
#include <toolkit/focus.h>
#include <toolkit/inherited.h>
#include <toolkit/text_script.h>
#include <toolkit/theme.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "orvik/services/sdk_log_service.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

constexpr unsigned kPollIntervalMs = 2000;
constexpr unsigned kCountdownTickMs = 1000;
// How long the confirmation stays visible before the dialog closes itself.
constexpr unsigned kCloseDelayMs = 500;
// Used when the service names no expiry time; the countdown then starts at 05:00.
constexpr int kDefaultLifetimeSeconds = 300;

LogService& log() { return LogService::instance(); }

// Formats a computed length for CSS and turns a negative one into 0.00px. For the status dot, a
// 14-pixel font and 4 pixels for half the dot give 14 * 0.69 - 4 = 5.66, so "5.66px".
std::string cssPxOf(double px) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fpx", std::max(0.0, px));
  return buf;
}

// Writes the dialog's style sheet for one scale; the class names have to match those that the
// build methods and rebuild put on the widgets.
std::string qrCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  const std::string accent = toolkit::theme::cssColor(toolkit::theme::kAccentColor);
  std::string css;
  css += ".orvik-qr-dialog { background-image: linear-gradient(to bottom, #ffffff, #eaf0fb); border-radius: " +
         D::length(s, 16) + "; padding: " + D::length(s, 24) + " " + D::length(s, 24) + " " + D::length(s, 22) + " " +
         D::length(s, 24) + "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-qr-title { font-size: " + D::font(s, 19) + "; font-weight: 600; color: #1f1f1f; margin-bottom: " +
         D::length(s, 16) + "; }\n";
  css += ".orvik-qr-area { min-width: " + D::length(s, 200) + "; min-height: " + D::length(s, 200) + "; }\n";
  css += ".orvik-qr-busy { min-width: " + D::length(s, 40) + "; min-height: " + D::length(s, 40) + "; }\n";
  css += ".orvik-qr-frame { background-color: #ffffff; border: 1px solid #d9dce1; border-radius: " + D::length(s, 8) +
         "; padding: " + D::length(s, 8) + "; }\n";
  css += ".orvik-qr-layer { border-radius: " + D::length(s, 8) + "; padding: " + D::length(s, 10) + "; }\n";
  // The cover over a scanned code is slightly more transparent than the one for a settled session.
  // rebuild puts on one of the two at a time.
  css += ".orvik-qr-layer-90 { background-color: rgba(255,255,255,0.9); }\n";
  css += ".orvik-qr-layer-85 { background-color: rgba(255,255,255,0.85); }\n";
  css += ".orvik-qr-layer-icon { min-width: " + D::length(s, 48) + "; min-height: " + D::length(s, 48) + "; }\n";
  css += ".orvik-qr-layer-text { font-size: " + D::font(s, 14) + "; color: #333333; margin-top: " +
         D::length(s, 10) + "; }\n";
  css += ".orvik-qr-error-icon { min-width: " + D::length(s, 40) + "; min-height: " + D::length(s, 40) + "; }\n";
  css += ".orvik-qr-error-text { font-size: " + D::font(s, 13) + "; margin-top: " + D::length(s, 8) + "; }\n";
  css += ".orvik-qr-nodata { font-size: " + D::font(s, 14) + "; color: #757575; }\n";
  css += ".orvik-qr-tip { font-size: " + D::font(s, 13) + "; color: #757575; margin-top: " + D::length(s, 16) +
         "; }\n";
  css += ".orvik-qr-status-row { margin-top: " + D::length(s, 8) + "; }\n";
  css += ".orvik-qr-status-row label { font-size: " + D::font(s, 14) + "; }\n";
  // Level with the middle of the text's first line.
  css += ".orvik-qr-dot { min-width: " + D::length(s, 8) + "; min-height: " + D::length(s, 8) + "; margin-top: " +
         cssPxOf(D::fontPixels(s, 14) * 0.69 - D::pixels(s, 4)) + "; margin-right: " +
         D::length(s, 6) + "; }\n";
  css += ".orvik-qr-countdown { margin-left: " + D::length(s, 14) + "; }\n";
  css += ".orvik-qr-countdown label { color: #616161; }\n";
  css += ".orvik-qr-timer { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) + "; margin-right: " +
         D::length(s, 4) + "; }\n";
  // These four are alternatives, switched by setColourClass. The class names there and in
  // colourClassOf have to match.
  css += ".orvik-grey { color: #9e9e9e; }\n.orvik-orange { color: #fb8c00; }\n.orvik-green { color: #43a047; }\n"
         ".orvik-red { color: #e53935; }\n";
  css += ".orvik-qr-buttons { margin-top: " + D::length(s, 20) + "; }\n";
  css += ".orvik-qr-buttons button { font-size: " + D::font(s, 14) + "; min-height: " + D::length(s, 38) +
         "; padding: 0 " + D::length(s, 18) + "; border-radius: " + D::length(s, 8) + "; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-refresh { margin-right: " + D::length(s, 12) + "; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-refresh-plain { background-image: none; background-color: #e6e8ec; "
         "border-color: #e6e8ec; box-shadow: none; text-shadow: none; color: #424242; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-refresh-plain:hover { background-color: #dcdfe4; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-refresh-plain label { color: #424242; }\n";
  css += ".orvik-qr-refresh-icon { min-width: " + D::length(s, 16) + "; min-height: " + D::length(s, 16) +
         "; margin-right: " + D::length(s, 6) + "; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-cancel { background-image: none; background-color: transparent; "
         "border: 1px solid alpha(" +
         accent + ", 0.55); box-shadow: none; text-shadow: none; }\n";
  css += ".orvik-qr-buttons button.orvik-qr-cancel:hover { background-color: alpha(" + accent + ", 0.06); }\n";
  css += ".orvik-qr-buttons button.orvik-qr-cancel label { color: " + accent + "; }\n";
  return css;
}

// The status colour for texts, which take it from the style sheet. colourOf gives the same choice
// as a number for the drawn dot, so a new status needs an entry in both.
const char* colourClassOf(QrStatus s) {
  switch (s) {
    case QrStatus::pending:
      return "orvik-grey";
    case QrStatus::scanned:
      return "orvik-orange";
    case QrStatus::confirmed:
      return "orvik-green";
    case QrStatus::expired:
    case QrStatus::invalid:
      return "orvik-red";
  }
  // Reached only by a value outside the enumeration; it is then shown like a pending one.
  return "orvik-grey";
}

std::uint32_t colourOf(QrStatus s) {
  switch (s) {
    case QrStatus::pending:
      return DialogUtils::kGrey;
    case QrStatus::scanned:
      return DialogUtils::kOrange;
    case QrStatus::confirmed:
      return DialogUtils::kGreen;
    case QrStatus::expired:
    case QrStatus::invalid:
      return DialogUtils::kRed;
  }
  return DialogUtils::kGrey;
}

// Removes the other colours first because classes add up: a label with both orvik-grey and
// orvik-red would take whichever rule stands later in the sheet, whatever the status is.
void setColourClass(Gtk::Widget& w, const char* cls) {
  auto ctx = w.get_style_context();
  for (const char* c : {"orvik-grey", "orvik-orange", "orvik-green", "orvik-red"}) ctx->remove_class(c);
  ctx->add_class(cls);
}

// Even lines, so that no word or character stands alone on the last one.
Gtk::Label* makeWrappingLabel(const char* name, const char* cls, bool balanced = true) {
  Gtk::Label* l = balanced ? Gtk::make_managed<toolkit::BalancedLabel>() : Gtk::make_managed<Gtk::Label>();
  l->set_name(name);
  l->get_style_context()->add_class(cls);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Leaves the width to the container, so a long translation wraps and does not widen the dialog.
  l->set_max_width_chars(1);
  l->set_justify(Gtk::JUSTIFY_CENTER);
  toolkit::keepWordsWhole(*l);
  return l;
}

// A layer over the code: it takes the code's area, whatever its texts would
// ask for on their own, and lays them out within it.
class CoverLayer : public Gtk::Box {
 public:
  CoverLayer() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}

 protected:
  // A request of zero means that a long text on the cover cannot enlarge the code's area below it.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override { minimum = natural = 0; }
  void get_preferred_height_vfunc(int& minimum, int& natural) const override { minimum = natural = 0; }
  // A box with wrapping labels is asked for its height at a given width, so this variant has to
  // answer zero as well.
  void get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const override {
    minimum = natural = 0;
  }
};

}  // namespace

// The code, drawn square and with hard edges at any size, so a camera reads
// it as well on a small window as on a large one.
class QrCodeDialog::QrImage : public Gtk::DrawingArea {
 public:
  QrImage() { set_name("qr-image"); }
  // A null picture is allowed and clears the area, as on_draw then paints nothing.
  void setPixbuf(Glib::RefPtr<Gdk::Pixbuf> p) {
    _pixbuf = std::move(p);
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!_pixbuf) return true;
    const double w = get_allocated_width(), h = get_allocated_height();
    // The smaller ratio makes the whole code fit: a picture of 100 by 100 in an area of 184 by 200
    // gets min(1.84, 2) = 1.84, is drawn 184 wide and high, and moves down by 8 to sit in the
    // middle.
    const double factor = std::min(w / _pixbuf->get_width(), h / _pixbuf->get_height());
    // An area without width or height gives zero here, and cairo cannot scale by zero.
    if (factor <= 0) return true;
    cr->translate((w - _pixbuf->get_width() * factor) / 2, (h - _pixbuf->get_height() * factor) / 2);
    cr->scale(factor, factor);
    Gdk::Cairo::set_source_pixbuf(cr, _pixbuf, 0, 0);
    auto pattern = cr->get_source();
    // The filter belongs to the pattern that set_source_pixbuf has just created, so it can only be
    // set after that call. Nearest keeps the edges between dark and light fields sharp, where
    // smoothing would blur them.
    cairo_pattern_set_filter(pattern->cobj(), CAIRO_FILTER_NEAREST);
    cr->paint();
    return true;
  }

 private:
  Glib::RefPtr<Gdk::Pixbuf> _pixbuf;
};

// The returned future carries no value, so it does not tell a cancel from a sign-in; a successful
// sign-in is reported through onSuccess alone.
toolkit::Future<void> QrCodeDialog::show(Gtk::Widget& context, SuccessCallback onSuccess) {
  auto catalog = DialogUtils::catalogOf(context);
  auto scale = toolkit::Scale::of(context);
  // The lambda copies the callback, the catalog and the scale, so it does not depend on this
  // call's local variables.
  return toolkit::showDialog<void>(
      context,
      [=](toolkit::DialogHandle<void> handle) -> Gtk::Widget* {
        return Gtk::make_managed<QrCodeDialog>(handle, onSuccess, catalog, scale);
      },
      toolkit::DialogOptions{.barrierDismissible = false});
}

// A catalog or scale that is null is replaced by a lookup, so the rest of the class uses both
// without a check.
QrCodeDialog::QrCodeDialog(toolkit::DialogHandle<void> handle, SuccessCallback onSuccessCallback,
                           std::shared_ptr<orvik_i18n::AppLocalizations> catalog,
                           std::shared_ptr<toolkit::Scale> scale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      onSuccess(std::move(onSuccessCallback)),
      _handle(std::move(handle)),
      _l10n(catalog ? std::move(catalog) : DialogUtils::catalogOf(*this)),
      _scale(scale ? scale : toolkit::Scale::current()),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(_scale, qrCss)),
      _qrLoginService(QrLoginService::instance()) {
  set_name("qr-dialog");
  get_style_context()->add_class("orvik-qr-dialog");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  DialogUtils::provideCatalog(*this, _l10n);
  // Dialogs opened from this one find the same scale.
  toolkit::provideInherited<toolkit::Scale>(*this, _scale);

  _title = Gtk::make_managed<Gtk::Label>(_l10n->qrLogin());
  _title->set_name("qr-title");
  _title->get_style_context()->add_class("orvik-qr-title");
  pack_start(*_title, false, false);
  _buildQrCodeArea();
  _buildStatusArea();
  _buildButtonArea();
  // Has to come before rebuild: it shows every child, the cover and the countdown included, and
  // rebuild then hides what the state does not call for.
  show_all_children();

  // A tick changes just this number, so it refreshes the countdown alone and not the whole view.
  // The widgets it writes to exist by now.
  _countdownListener = _remainingSeconds.addListener([this] { updateCountdown(); });
  rebuild();
  // The request runs on its own and the constructor does not wait for it; the rebuild above has
  // already given the dialog a first view.
  _generateQrCode().detach();
}

// A fixed width of 320 units keeps the dialog from changing size with the texts of its states.
void QrCodeDialog::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  DialogUtils::pinWidth(*_scale, 320, minimum, natural);
}

// The timer and listener callbacks hold a plain pointer to this dialog, so they are cancelled
// before its members go.
QrCodeDialog::~QrCodeDialog() {
  _stopPolling();
  _countdownTimer.cancel();
  _countdownListener.cancel();
}

// Minutes are not turned into hours: 125 gives "02:05" and 3600 gives "60:00". The caller passes
// no negative number, which would put a minus sign into the text.
std::string QrCodeDialog::_formatRemainingTime(int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", seconds / 60, seconds % 60);
  return buf;
}

// Returns the picture, or null when the text cannot be decoded; rebuild then shows the page for
// missing data.
Glib::RefPtr<Gdk::Pixbuf> QrCodeDialog::decodeDataUrl(const std::string& dataUrl) {
  // The base64 alphabet has no comma, so the last one ends the header:
  // "data:image/png;base64,AAAA" leaves "AAAA". A text without a comma is taken as bare base64.
  auto comma = dataUrl.rfind(',');
  std::string encoded = comma == std::string::npos ? dataUrl : dataUrl.substr(comma + 1);
  try {
    std::string bytes = Glib::Base64::decode(encoded);
    if (bytes.empty()) return {};
    auto loader = Gdk::PixbufLoader::create();
    try {
      loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
      loader->close();
    } catch (...) {
      // A loader is to be closed before it is released, even after a failed write. Closing can
      // throw again over the same broken data, which changes nothing about the null result.
      try {
        loader->close();
      } catch (...) {
      }
      return {};
    }
    // Read after close, when the loader has seen the end of the data and the picture is complete.
    return loader->get_pixbuf();
  } catch (...) {
    return {};
  }
}

// ---- the session -------------------------------------------------------------

toolkit::Task<> QrCodeDialog::_generateQrCode() {
  log().info(LogCategory::login, "Requesting new QR code...");
  // Both timers of the previous session stop first; otherwise a tick could mark the new session
  // expired while its code is still being requested.
  _stopPolling();
  _countdownTimer.cancel();
  _isLoading = true;
  _errorMessage.reset();
  _status = QrStatus::pending;
  // Clearing the id also disowns polls still under way: _checkStatus compares the id it asked
  // about with this one and drops the answer when they differ.
  _sessionId.reset();
  _qrDataUrl.reset();
  _qrPixbuf.reset();
  // Shows the busy circle and disables Refresh before the wait, so a second click cannot start
  // another request alongside this one.
  rebuild();

  QrGenerateResult result = co_await _qrLoginService.generateQrCode();
  // From here on the dialog is still shown: a closed one is not resumed.
  if (result.success) {
    // With an expiry 119.7 seconds ahead this becomes 119, shown as "01:59". With one 3 seconds
    // past it is -3: no countdown appears, and the first tick declares the code expired.
    int remaining = kDefaultLifetimeSeconds;
    if (result.expireAt) {
      // Whole seconds, cut toward zero; negative once the time has passed.
      auto left = *result.expireAt - std::chrono::system_clock::now();
      remaining = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    }
    // The listener runs while _isLoading is still true and keeps the countdown hidden; the rebuild
    // below shows it together with the code.
    _remainingSeconds.setValue(remaining);
    _isLoading = false;
    _sessionId = result.sessionId;
    _qrDataUrl = result.qrDataUrl;
    if (_qrDataUrl) _qrPixbuf = decodeDataUrl(*_qrDataUrl);
    rebuild();
    // Started once _sessionId is set, because _checkStatus returns at once without one.
    _startPolling();
    _startCountdown();
    std::string id = _sessionId.value_or("");
    // The log gets the first eight characters of the id; a shorter or missing id is no problem for
    // substr(0, 8).
    log().info(LogCategory::login, "QR code generated, session: " + id.substr(0, 8) + "...");
  } else {
    _isLoading = false;
    // Neither timer is started after a failure, so the message stays until the user refreshes or
    // cancels.
    _errorMessage = result.message;
    rebuild();
  }
}

void QrCodeDialog::_startPolling() {
  // Cancelling first keeps it to one poll timer, however often polling is started.
  _stopPolling();
  // A tick does not wait for the previous check to finish, so several checks can be under way at
  // once.
  _pollTimer.start(kPollIntervalMs, [this] { _checkStatus().detach(); });
}

void QrCodeDialog::_stopPolling() { _pollTimer.cancel(); }

toolkit::Task<> QrCodeDialog::_checkStatus() {
  if (!_sessionId) co_return;
  // A copy, because a refresh during the wait below can reset or replace the member.
  const std::string asked = *_sessionId;
  QrStatusResult result = co_await _qrLoginService.checkStatus(asked);
  // A failed check leaves the view alone; the poll timer keeps running and asks again.
  if (!result.success) co_return;
  // Polls overlap when the server is slow, so answers can come late and out
  // of order. A confirmed session is settled: no later answer may take it
  // back (or confirm it a second time). An answer about a session that has
  // been replaced by a refresh says nothing about the one shown now.
  if (_status == QrStatus::confirmed || _sessionId != asked) co_return;
  _status = result.status;
  // Redrawn before the switch, so that the confirmed sign is on screen during the pause that
  // follows.
  rebuild();

  switch (_status) {
    case QrStatus::confirmed: {
      // Without this the countdown could reach its end during the pause and turn a confirmed
      // session into an expired one.
      _stopPolling();
      _countdownTimer.cancel();
      log().info(LogCategory::login, "QR login confirmed, username: " + result.username.value_or(""));
      co_await toolkit::delay(kCloseDelayMs);
      // Closing retires this dialog; what onSuccess needs is taken first.
      auto callback = onSuccess;
      auto handle = _handle;
      handle.close();
      // The callback runs after the dialog has closed, and only with both values; a confirmed
      // answer that lacks one closes the dialog without calling it.
      if (result.accessToken && result.username && callback) callback(*result.accessToken, *result.username);
      co_return;
    }
    case QrStatus::expired:
    case QrStatus::invalid:
      // The session is over on the server's word, so there is nothing left to ask or to count;
      // Refresh starts the next one.
      _stopPolling();
      _countdownTimer.cancel();
      break;
    // The session is still open: polling and countdown both run on, even though a scanned code
    // hides the countdown.
    case QrStatus::pending:
    case QrStatus::scanned:
      break;
  }
}

// Lets a code expire locally, without waiting for the server to say so. Zero is tested before
// counting down: from 2 the ticks give 1 and 0, and the third one sets expired.
void QrCodeDialog::_startCountdown() {
  _countdownTimer.cancel();
  _countdownTimer.start(kCountdownTickMs, [this] {
    if (_remainingSeconds.value() <= 0) {
      _countdownTimer.cancel();
      _status = QrStatus::expired;
      rebuild();
      _stopPolling();
    } else {
      // Setting the value is enough to redraw the time, through the listener connected in the
      // constructor.
      _remainingSeconds.setValue(_remainingSeconds.value() - 1);
    }
  });
}

// The text for the status row. These are the same five texts that _buildStatusArea uses to reserve
// the row's height, so a new one belongs there too.
std::string QrCodeDialog::_getStatusText() const {
  switch (_status) {
    case QrStatus::pending:
      return _l10n->qrWaitingScan();
    case QrStatus::scanned:
      return _l10n->qrScannedWaiting();
    case QrStatus::confirmed:
      return _l10n->qrLoginSuccess();
    case QrStatus::expired:
      return _l10n->qrExpired();
    case QrStatus::invalid:
      return _l10n->qrInvalid();
  }
  return _l10n->qrWaitingScan();
}

// ---- the view ----------------------------------------------------------------

void QrCodeDialog::_buildQrCodeArea() {
  // Holds one page for each state of the code's area; rebuild selects them by the names given
  // here. Being homogeneous, the stack keeps the size of its largest page, so changing pages does
  // not move the rest of the dialog.
  _qrArea = Gtk::make_managed<Gtk::Stack>();
  _qrArea->set_name("qr-area");
  _qrArea->get_style_context()->add_class("orvik-qr-area");
  _qrArea->set_halign(Gtk::ALIGN_CENTER);
  _qrArea->set_homogeneous(true);
  _qrArea->set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);

  auto* spinner = Gtk::make_managed<BusyCircle>();
  spinner->set_name("qr-loading");
  spinner->get_style_context()->add_class(toolkit::theme::kBusyIndicatorClass);
  spinner->get_style_context()->add_class("orvik-qr-busy");
  spinner->set_halign(Gtk::ALIGN_CENTER);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  _qrArea->add(*spinner, "loading");

  auto* error = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  error->set_valign(Gtk::ALIGN_CENTER);
  auto* errorIcon = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::errorCircle, DialogUtils::kRed);
  errorIcon->get_style_context()->add_class("orvik-qr-error-icon");
  errorIcon->set_halign(Gtk::ALIGN_CENTER);
  error->pack_start(*errorIcon, false, false);
  // An error message can have any length, so this label is cut with an ellipsis after three lines;
  // the limit needs both wrapping and ellipsizing.
  _errorText = makeWrappingLabel("qr-error", "orvik-qr-error-text", /*balanced=*/false);
  _errorText->get_style_context()->add_class("orvik-red");
  _errorText->set_ellipsize(Pango::ELLIPSIZE_END);
  _errorText->set_lines(3);
  error->pack_start(*_errorText, false, false);
  _qrArea->add(*error, "error");

  auto* noData = makeWrappingLabel("qr-nodata", "orvik-qr-nodata");
  noData->set_text("无法加载二维码");
  _qrArea->add(*noData, "nodata");

  // The frame with the code is the overlay's main child and sets its size; the cover lies on top
  // and adds nothing to it.
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  auto* frame = Gtk::make_managed<Gtk::Box>();
  frame->get_style_context()->add_class("orvik-qr-frame");
  _image = Gtk::make_managed<QrImage>();
  frame->pack_start(*_image, true, true);
  overlay->add(*frame);
  _layer = Gtk::make_managed<CoverLayer>();
  _layer->set_name("qr-layer");
  _layer->get_style_context()->add_class("orvik-qr-layer");
  auto* layerContent = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  layerContent->set_valign(Gtk::ALIGN_CENTER);
  layerContent->set_vexpand(true);
  // The signs share one place on the cover, and rebuild picks one by name.
  _layerSign = Gtk::make_managed<Gtk::Stack>();
  _layerSign->set_halign(Gtk::ALIGN_CENTER);
  _layerRefresh = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::refresh, toolkit::theme::kAccentColor);
  _layerRefresh->get_style_context()->add_class("orvik-qr-layer-icon");
  _layerSign->add(*_layerRefresh, "refresh");
  auto* layerSpinner = Gtk::make_managed<BusyCircle>();
  layerSpinner->get_style_context()->add_class(toolkit::theme::kBusyIndicatorClass);
  layerSpinner->get_style_context()->add_class("orvik-qr-busy");
  layerSpinner->set_halign(Gtk::ALIGN_CENTER);
  layerSpinner->set_valign(Gtk::ALIGN_CENTER);
  _layerSign->add(*layerSpinner, "busy");
  _layerCheck = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::checkCircleFilled, DialogUtils::kGreen);
  _layerCheck->get_style_context()->add_class("orvik-qr-layer-icon");
  _layerSign->add(*_layerCheck, "confirmed");
  layerContent->pack_start(*_layerSign, false, false);
  _layerText = makeWrappingLabel("qr-layer-text", "orvik-qr-layer-text");
  layerContent->pack_start(*_layerText, false, false);
  _layer->pack_start(*layerContent, true, true);
  overlay->add_overlay(*_layer);
  // Pointer events go through the cover to what lies below; the refresh sign on it is a picture,
  // not a button.
  overlay->set_overlay_pass_through(*_layer, true);
  _qrArea->add(*overlay, "image");

  pack_start(*_qrArea, false, false);
}

void QrCodeDialog::_buildStatusArea() {
  _tip = makeWrappingLabel("qr-tip", "orvik-qr-tip");
  _tip->set_text(_l10n->qrScanTip());
  pack_start(*_tip, false, false);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  row->get_style_context()->add_class("orvik-qr-status-row");
  row->set_halign(Gtk::ALIGN_CENTER);
  _statusDot = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::dot, DialogUtils::kGrey);
  _statusDot->get_style_context()->add_class("orvik-qr-dot");
  // Aligned to the top so that the margin computed in qrCss, and not the height of a wrapped text,
  // decides where the dot sits.
  _statusDot->set_valign(Gtk::ALIGN_START);
  row->pack_start(*_statusDot, false, false);
  // A text too long for one line wraps beside its dot, as a point of a list.
  // The row keeps the size of the longest of the five texts, so the dialog
  // does not change its size from one state to the next: the other texts
  // stand, never shown, in the same stack.
  auto* texts = Gtk::make_managed<Gtk::Stack>();
  // Equal heights reserve room for the tallest text, while the width follows the text shown, so
  // the row stays centred around what is visible.
  texts->set_vhomogeneous(true);
  texts->set_hhomogeneous(false);
  texts->set_valign(Gtk::ALIGN_START);
  auto statusLabel = [](const std::string& text) {
    auto* l = Gtk::make_managed<toolkit::BalancedLabel>(text);
    l->set_xalign(0);
    l->set_justify(Gtk::JUSTIFY_LEFT);
    // Lifts the limit on the natural width, so a short status stays on one line.
    l->set_max_width_chars(-1);
    l->set_valign(Gtk::ALIGN_START);
    return l;
  };
  _statusText = statusLabel("");
  _statusText->set_name("qr-status");
  texts->add(*_statusText, "shown");
  // Children of a stack are told apart by name, so the hidden texts are numbered "size-0" to
  // "size-4".
  int sizer = 0;
  for (const std::string& text : {_l10n->qrWaitingScan(), _l10n->qrScannedWaiting(), _l10n->qrLoginSuccess(),
                                  _l10n->qrExpired(), _l10n->qrInvalid()})
    texts->add(*statusLabel(text), "size-" + std::to_string(sizer++));
  texts->set_visible_child(*_statusText);
  row->pack_start(*texts, false, false);
  _countdownBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  _countdownBox->set_name("qr-countdown-box");
  _countdownBox->get_style_context()->add_class("orvik-qr-countdown");
  _countdownBox->set_valign(Gtk::ALIGN_START);
  auto* timer = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::timer, 0xFF757575);
  timer->get_style_context()->add_class("orvik-qr-timer");
  timer->set_valign(Gtk::ALIGN_CENTER);
  _countdownBox->pack_start(*timer, false, false);
  // Left empty here; updateCountdown fills it and decides whether its box shows.
  _countdownText = Gtk::make_managed<Gtk::Label>();
  _countdownText->set_name("qr-countdown");
  _countdownBox->pack_start(*_countdownText, false, false);
  row->pack_start(*_countdownBox, false, false);
  pack_start(*row, false, false);
}

void QrCodeDialog::_buildButtonArea() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  row->get_style_context()->add_class("orvik-qr-buttons");
  row->set_halign(Gtk::ALIGN_CENTER);

  _refresh = Gtk::make_managed<Gtk::Button>();
  _refresh->set_name("qr-refresh");
  _refresh->get_style_context()->add_class("orvik-qr-refresh");
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  content->set_halign(Gtk::ALIGN_CENTER);
  // The icon is painted in a colour given in code, which the button's CSS does not change, so
  // rebuild recolours it along with the button's style.
  _refreshIcon = Gtk::make_managed<OutlineIcon>(OutlineIcon::Shape::refresh, 0xFF424242);
  _refreshIcon->set_name("qr-refresh-icon");
  _refreshIcon->get_style_context()->add_class("orvik-qr-refresh-icon");
  _refreshIcon->set_valign(Gtk::ALIGN_CENTER);
  content->pack_start(*_refreshIcon, false, false);
  _refreshText = Gtk::make_managed<Gtk::Label>(_l10n->qrRefresh());
  content->pack_start(*_refreshText, false, false);
  _refresh->add(*content);
  // The same path as the first request: it resets the session and replaces the code.
  _refresh->signal_clicked().connect([this] { _generateQrCode().detach(); });
  row->pack_start(*_refresh, false, false);

  _cancel = Gtk::make_managed<Gtk::Button>(_l10n->cancel());
  _cancel->set_name("qr-cancel");
  _cancel->get_style_context()->add_class("orvik-qr-cancel");
  // Closes without calling onSuccess; the destructor ends the timers.
  _cancel->signal_clicked().connect([this] { _handle.close(); });
  toolkit::setCancelControl(*_cancel);
  row->pack_start(*_cancel, false, false);
  pack_start(*row, false, false);
}

// Brings the widgets in line with the current state. It starts no request and changes no session
// data, so it can be called after any change, as often as needed.
void QrCodeDialog::rebuild() {
  // The QR area: the first case that applies.
  if (_isLoading)
    _qrArea->set_visible_child("loading");
  else if (_errorMessage)
    _qrArea->set_visible_child("error");
  else if (!_qrDataUrl || !_qrPixbuf)
    _qrArea->set_visible_child("nodata");
  else
    _qrArea->set_visible_child("image");
  _errorText->set_text(_errorMessage.value_or(""));
  // A null picture clears the old code, so it does not linger behind the page now shown.
  _image->setPixbuf(_qrPixbuf);

  auto layerStyle = _layer->get_style_context();
  layerStyle->remove_class("orvik-qr-layer-90");
  layerStyle->remove_class("orvik-qr-layer-85");
  // The two calls together leave the text without a colour class, so it falls back to the dark
  // grey of its own rule; only the confirmed case below adds one.
  setColourClass(*_layerText, "orvik-grey");
  _layerText->get_style_context()->remove_class("orvik-grey");
  switch (_status) {
    case QrStatus::pending:
      _layer->hide();
      break;
    case QrStatus::expired:
    case QrStatus::invalid:
      // An invalid session shares the expired cover; the status row still tells the two apart
      // through _getStatusText.
      layerStyle->add_class("orvik-qr-layer-90");
      _layerSign->set_visible_child("refresh");
      _layerText->set_text(_l10n->qrExpired());
      _layer->show();
      break;
    case QrStatus::scanned:
      layerStyle->add_class("orvik-qr-layer-85");
      _layerSign->set_visible_child("busy");
      _layerText->set_text(_l10n->qrScannedWaiting());
      _layer->show();
      break;
    case QrStatus::confirmed:
      layerStyle->add_class("orvik-qr-layer-90");
      _layerSign->set_visible_child("confirmed");
      _layerText->set_text(_l10n->qrLoginSuccess());
      setColourClass(*_layerText, "orvik-green");
      _layer->show();
      break;
  }

  _statusDot->setColor(colourOf(_status));
  _statusText->set_text(_getStatusText());
  setColourClass(*_statusText, colourClassOf(_status));
  // The countdown's visibility also depends on the status, the loading flag and the error, and a
  // change to those does not reach the listener on _remainingSeconds.
  updateCountdown();

  // Once the code is scanned, a refresh would throw away the session the user is about to confirm,
  // so the button is hidden until that session ends.
  const bool refreshShown = _status != QrStatus::confirmed && _status != QrStatus::scanned;
  _refresh->set_visible(refreshShown);
  // Matches the state during a request: the button stays in place but cannot start a second one.
  _refresh->set_sensitive(!_isLoading);
  // When a new code is the way forward, Refresh takes the primary style; otherwise it stays plain.
  const bool emphasised = _status == QrStatus::expired || _status == QrStatus::invalid || _errorMessage.has_value();
  auto refreshStyle = _refresh->get_style_context();
  if (emphasised) {
    // The two styles exclude each other, so the old class goes before the new one comes; the icon
    // turns white to stand out on the primary button.
    refreshStyle->remove_class("orvik-qr-refresh-plain");
    refreshStyle->add_class(toolkit::theme::kPrimaryButtonClass);
    _refreshIcon->setColor(0xFFFFFFFF);
  } else {
    refreshStyle->remove_class(toolkit::theme::kPrimaryButtonClass);
    refreshStyle->add_class("orvik-qr-refresh-plain");
    _refreshIcon->setColor(0xFF424242);
  }
}

void QrCodeDialog::updateCountdown() {
  const int remaining = _remainingSeconds.value();
  // Clamped because an expiry already past leaves a negative number: -3 becomes "00:00".
  _countdownText->set_text(_formatRemainingTime(std::max(remaining, 0)));
  // A countdown belongs to a session on screen: while a new one is asked for,
  // or after asking failed, the last session's time left means nothing.
  const bool sessionShown = !_isLoading && !_errorMessage;
  // The last value shown is "00:01". At zero the box disappears, and the next tick changes the
  // status to expired.
  _countdownBox->set_visible(sessionShown && _status == QrStatus::pending && remaining >= 1);
}

}  // namespace orvik
