#pragma once
// The session's five dialogs (connection time-out, server error, link loss,
// stream error, data channel closed): modal, not dismissed by a tap outside,
// in the catalog of the screen that opens them.

#include <gtkmm/widget.h>
#include <toolkit/future.h>

#include <string>

#include "orvik_webrtc/pages/session_host.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik_webrtc {

// The text a stream-error dialog shows for an engine error key: its catalog
// text, or the key itself for a key without one.
std::string streamErrorText(const orvik_i18n::AppLocalizations& l10n, const std::string& key);

// Opens the dialog above the screen of anchor; answers what the user chose.
toolkit::Future<DialogChoice> showSessionDialog(Gtk::Widget& anchor, const SessionDialog& dialog);

}  // namespace orvik_webrtc
