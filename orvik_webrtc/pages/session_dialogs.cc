/*
 * Builds the session's modal dialogs and turns the way each one ends into a DialogChoice. A dialog
 * request is first resolved by contentOf() into plain data, then a view lays out that data, and
 * the button handlers close the dialog with a choice. The texts come from the catalog found at the
 * anchor widget, apart from some fixed Chinese sentences. Sizes go through the anchor's Scale, in
 * the style sheet as well as in the width and height limits. The returned future also gets an
 * answer when the dialog closes without a choice or fails to open with a logic error.
 */
#include "orvik_webrtc/pages/session_dialogs.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_log/log_service.h>
#include <toolkit/focus.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>
#include <toolkit/theme.h>

#include <memory>
#include <optional>
#include <vector>

#include "orvik/utils/dialog_utils.h"

namespace orvik_webrtc {
namespace {

using orvik::DialogUtils;
using orvik::OutlineIcon;

// Every selector starts with .orvik-session-dialog, so these rules reach only widgets inside a
// session dialog. All lengths and font sizes are computed from the Scale passed in, while the
// border and shadow colours and the shadow's 4px and 24px stay fixed.
std::string sessionDialogCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  std::string css;
  css += ".orvik-session-dialog { background-color: #ffffff; border-radius: " + D::length(s, 16) +
         "; padding: " + D::length(s, 24) + "; min-width: " + D::length(s, 460) +
         "; box-shadow: 0 4px 24px rgba(0,0,0,0.28); }\n";
  css += ".orvik-session-dialog .orvik-session-icon { min-width: " + D::length(s, 26) + "; min-height: " +
         D::length(s, 26) + "; margin-right: " + D::length(s, 12) + "; }\n";
  css += ".orvik-session-dialog .orvik-session-title { font-size: " + D::font(s, 20) +
         "; font-weight: 600; color: #1f1f1f; }\n";
  css += ".orvik-session-dialog .orvik-session-text { font-size: " + D::font(s, 15) + "; color: #424242; margin-top: " +
         D::length(s, 12) + "; }\n";
  // Lead labels carry both the text and the lead class. This rule has the same specificity as the
  // text rule, so it must come after it to win on size and colour; the top margin still comes from
  // the text rule.
  css += ".orvik-session-dialog .orvik-session-lead { font-size: " + D::font(s, 17) +
         "; font-weight: 500; color: #1f1f1f; }\n";
  css += ".orvik-session-dialog .orvik-session-actions { margin-top: " + D::length(s, 24) + "; }\n";
  css += ".orvik-session-dialog button { font-size: " + D::font(s, 15) + "; min-height: " + D::length(s, 36) +
         "; padding: 0 " + D::length(s, 22) + "; border-radius: " + D::length(s, 8) + "; margin-left: " +
         D::length(s, 8) + "; }\n";
  // A background image is painted over the background colour, so a theme's button gradient has to
  // be switched off for the red to show.
  css += ".orvik-session-dialog button.orvik-session-exit { background-image: none; background-color: #e53935; "
         "border-color: #e53935; color: #ffffff; }\n";
  // The label is named as well, because a theme rule that sets a label's colour directly beats a
  // colour inherited from the button.
  css += ".orvik-session-dialog button.orvik-session-exit label { color: #ffffff; }\n";
  return css;
}

// One wrapped label of the dialog body; lead gives it the larger, darker style.
struct Paragraph {
  std::string text;
  bool lead = false;
};

// What a dialog shows, free of widgets, so it can be copied into the function that builds the
// view.
struct Content {
  // Without an icon the title starts at the left edge and iconColor is not read.
  std::optional<OutlineIcon::Shape> icon;
  std::uint32_t iconColor = DialogUtils::kRed;
  std::string title;
  std::vector<Paragraph> paragraphs;
  // False leaves the exit button as the only one, which then takes the default focus.
  bool offerContinue = false;
  // True styles the exit button as a red, destructive choice; false gives it the theme's primary
  // look.
  bool redExit = true;
};

// Picks the texts and options for a kind; whatever a case does not set keeps the default from
// Content. For example, serverError sets no colour and so gets the red icon, and connectionTimeout
// leaves offerContinue false and so can only be answered with exit.
Content contentOf(const orvik_i18n::AppLocalizations& l, const SessionDialog& d) {
  Content c;
  switch (d.kind) {
    case SessionDialogKind::connectionTimeout:
      c.icon = OutlineIcon::Shape::timer;
      c.iconColor = DialogUtils::kOrange;
      c.title = l.connectionTimeout();
      // The middle paragraph reports the two readiness flags separately: with video received but
      // no data channel it reads "已接收" for the first and "⏳ 未就绪" for the second.
      c.paragraphs = {{"连接超过30秒未成功", true},
                      {std::string("当前状态:\n• 视频流: ") + (d.videoReady ? "已接收" : "⏳ 未接收") +
                       "\n• 数据通道: " + (d.dataChannelReady ? "已就绪" : "⏳ 未就绪")},
                      {"请检查:\n• 网络连接是否正常\n• 服务器是否可访问\n• 防火墙设置"}};
      break;
    case SessionDialogKind::serverError:
      c.icon = OutlineIcon::Shape::errorCircle;
      c.title = l.serverError();
      c.paragraphs.push_back({d.text, true});
      // The code line appears only when the server sent one. With text "Busy" and code "503" the
      // dialog has three paragraphs: the lead, the code line and the exit notice; without a code
      // it has two.
      if (d.code) c.paragraphs.push_back({l.errorCode() + ": " + *d.code});
      c.paragraphs.push_back({"连接失败，程序将退出"});
      c.redExit = false;
      break;
    case SessionDialogKind::linkLoss:
      c.title = l.connectionError();
      c.paragraphs = {{l.websocketProblem() + ":\n\n" + d.text + "\n\n" + l.confirmExit()}};
      c.offerContinue = true;
      break;
    case SessionDialogKind::streamError:
      c.title = l.connectionError();
      // Here d.text is an engine error key rather than readable text, so it goes through
      // streamErrorText() first; linkLoss above shows its text as it is.
      c.paragraphs = {{l.webrtcConnectionProblem() + ":\n\n" + streamErrorText(l, d.text) + "\n\n" + l.confirmExit()}};
      c.offerContinue = true;
      break;
    case SessionDialogKind::dataChannelClosed:
      c.icon = OutlineIcon::Shape::warningTriangle;
      c.iconColor = DialogUtils::kOrange;
      c.title = l.dataChannelDisconnected();
      c.paragraphs = {{"数据通道已关闭", true}, {"输入功能（键盘、鼠标、触摸）已禁用。\n视频流仍可继续观看，但无法进行交互。"}};
      c.offerContinue = true;
      break;
  }
  return c;
}

// The dialog's widget tree. Child widgets are managed, so their containers own them, and the
// buttons report through copies of the dialog handle.
class SessionDialogView : public Gtk::Box {
 public:
  SessionDialogView(const std::shared_ptr<toolkit::Scale>& scale, const Content& c,
                    toolkit::DialogHandle<DialogChoice> handle, const orvik_i18n::AppLocalizations& l)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        _scale(scale),
        _style(std::make_unique<toolkit::ScaledStyleSheet>(scale, sessionDialogCss)) {
    set_name("session-dialog");
    get_style_context()->add_class("orvik-session-dialog");
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_CENTER);
    auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    if (c.icon) {
      auto* icon = Gtk::make_managed<OutlineIcon>(*c.icon, c.iconColor);
      icon->get_style_context()->add_class("orvik-session-icon");
      icon->set_valign(Gtk::ALIGN_CENTER);
      titleRow->pack_start(*icon, false, false);
    }
    auto* title = Gtk::make_managed<Gtk::Label>(c.title);
    title->set_name("dialog-title");
    title->get_style_context()->add_class("orvik-session-title");
    title->set_xalign(0);
    title->set_line_wrap(true);
    // The title takes the remaining width of the row, so a long one wraps beside the icon.
    titleRow->pack_start(*title, true, true);
    pack_start(*titleRow, false, false);
    // Wrapping texts are asked for their height at the dialog's width, not
    // at their own natural one: a fitted scroller does that.
    auto* paragraphs = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    for (const auto& p : c.paragraphs) {
      auto* text = Gtk::make_managed<Gtk::Label>(p.text);
      text->set_name("dialog-message");
      text->get_style_context()->add_class("orvik-session-text");
      if (p.lead) text->get_style_context()->add_class("orvik-session-lead");
      text->set_xalign(0);
      text->set_line_wrap(true);
      // Breaks inside a word when it does not fit the line, which matters for error texts and keys
      // without spaces.
      text->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
      // Keeps a long paragraph from asking for its full unwrapped width; the label then wraps at
      // the width the dialog gives it.
      text->set_max_width_chars(1);
      paragraphs->pack_start(*text, false, false);
    }
    auto* scroller = Gtk::make_managed<orvik::FittedScroller>(true);
    // Height limit for the paragraphs, so that title and buttons keep their place on a low screen.
    // If the scaled values come to 640 and 240 pixels, a screen 800 high gives min(640, 560) =
    // 560, and one 200 high gives -40, which is raised to 1. Before the screen size is known only
    // the 640 applies.
    scroller->room = [scale](int) {
      double room = DialogUtils::pixels(*scale, 640);
      if (scale->hasScreenSize()) room = std::min(room, scale->screenHeight() - DialogUtils::pixels(*scale, 240));
      return std::max(1, static_cast<int>(room));
    };
    scroller->add(*paragraphs);
    pack_start(*scroller, false, false);
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    actions->get_style_context()->add_class("orvik-session-actions");
    actions->set_halign(Gtk::ALIGN_END);
    if (c.offerContinue) {
      auto* cont = Gtk::make_managed<Gtk::Button>(l.continueButton());
      cont->set_name("dialog-continue");
      cont->signal_clicked().connect([handle] { handle.close(DialogChoice::continueSession); });
      // Continuing is both the cancel control and the focused button, so neither route ends the
      // program by accident.
      toolkit::setCancelControl(*cont);
      toolkit::setDefaultFocus(*cont);
      actions->pack_start(*cont, false, false);
    }
    auto* exit = Gtk::make_managed<Gtk::Button>(l.exitProgram());
    exit->set_name("dialog-exit");
    exit->get_style_context()->add_class(c.redExit ? "orvik-session-exit" : toolkit::theme::kPrimaryButtonClass);
    exit->signal_clicked().connect([handle] { handle.close(DialogChoice::exitProgram); });
    // Only one button may hold the default focus, so exit takes it only when there is no continue
    // button.
    if (!c.offerContinue) toolkit::setDefaultFocus(*exit);
    actions->pack_start(*exit, false, false);
    pack_start(*actions, false, false);
    show_all_children();
  }

  // The box's own request is computed first and then adjusted to the scaled 460, the same figure
  // the style sheet uses for min-width.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    DialogUtils::pinWidth(*_scale, 460, minimum, natural);
  }

 private:
  // Shared with the caller's side because width requests read it for as long as the view exists.
  std::shared_ptr<toolkit::Scale> _scale;
  // Owned by the view, so the style sheet object goes away together with the dialog.
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
};

}  // namespace

// Compares the key exactly, including case. An unlisted key such as "foo" comes back unchanged, so
// the dialog still shows something to report.
std::string streamErrorText(const orvik_i18n::AppLocalizations& l, const std::string& key) {
  if (key == "webrtcPeerConnectionFailed") return l.webrtcConnectionFailed();
  if (key == "webrtcConnectionDisconnected") return l.webrtcConnectionDisconnected();
  if (key == "iceConnectionFailed") return l.iceConnectionFailed();
  if (key == "iceConnectionDisconnected") return l.iceConnectionDisconnected();
  // The engine gave up reopening the channel: input is gone for good.
  if (key == "dataChannelReconnectFailed") return l.dataChannelDisconnected();
  return key;
}

// Returns at once; the answer arrives later through the future. Exceptions other than
// std::logic_error, and any thrown while catalog and scale are looked up, go to the caller.
toolkit::Future<DialogChoice> showSessionDialog(Gtk::Widget& anchor, const SessionDialog& dialog) {
  auto catalog = DialogUtils::catalogOf(anchor);
  auto scale = toolkit::Scale::of(anchor);
  Content content = contentOf(*catalog, dialog);
  toolkit::Promise<DialogChoice> answer;
  auto result = answer.future();
  try {
    // Captures by value: catalog, scale and content must not depend on the locals of this call
    // when the view is built or used.
    auto closed = toolkit::showDialog<DialogChoice>(anchor, [=](toolkit::DialogHandle<DialogChoice> handle) -> Gtk::Widget* {
      auto* view = Gtk::make_managed<SessionDialogView>(scale, content, handle, *catalog);
      DialogUtils::provideCatalog(*view, catalog);
      return view;
    });
    closed.then([answer](toolkit::Future<std::optional<DialogChoice>> done) mutable {
      std::optional<DialogChoice> v;
      try {
        // get() rethrows a failure of the dialog. It is swallowed here, v stays empty, and the
        // caller sees dismissed instead of an exception.
        v = done.get();
      } catch (...) {
      }
      // An empty value means the dialog closed without a button, which is kept apart from an
      // explicit continue or exit.
      answer.setValue(v.value_or(DialogChoice::dismissed));
    });
  } catch (const std::logic_error&) {
    orvik_log::LogService::instance().error("Cannot show the session dialog \"" + content.title + "\"",
                                            std::current_exception());
    // Resolves the future on this path too, otherwise whoever waits for the choice would wait
    // forever.
    answer.setValue(DialogChoice::dismissed);
  }
  return result;
}

}  // namespace orvik_webrtc
