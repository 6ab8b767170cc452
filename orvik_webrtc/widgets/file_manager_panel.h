#pragma once
// The file-transfer panel: while _showFileManager, a backdrop over the whole
// session view with the panel window in its middle: drives, the local and
// the remote pane, and the transfers. FilePanelView draws a FilePanelModel
// and the file manager service, redrawing on the service's changes; names
// from either side are drawn as plain text and cut in the middle, so their
// extension stays in sight. Closing the panel ends its subscription at once.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <toolkit/broadcast.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik_webrtc/widgets/file_panel_model.h"
#include "orvik_webrtc/widgets/session_overlay.h"

namespace orvik_webrtc {

class FilePanelView : public SessionPanelView {
 public:
  FilePanelView(std::shared_ptr<FileManagerService> service, std::function<void()> onClose);
  ~FilePanelView() override;

  FilePanelModel* model() { return _model.get(); }
  void shutDown() override;
  // The native picker's answer is replaceable by tests.
  std::function<void(std::function<void(std::vector<std::string>)>)> pickFiles;

 private:
  void _start();
  void _redraw();
  std::string _bodySignature();
  Gtk::Widget* _buildDriveList();
  Gtk::Widget* _buildFilePanel(bool local);
  Gtk::Widget* _buildFileItem(bool local, const FileEntry& entry, int index);
  Gtk::Widget* _buildFooter();
  Gtk::Widget* _buildTransferItem(const FileTransferItem& item, int index);
  std::string _footerSignature(const std::vector<FileTransferItem>& transfers) const;
  void _updateTransferItem(size_t index, const FileTransferItem& item);
  // "1.2 MB/s  Remaining 3s", as a moving transfer's row shows it.
  std::string _speedText(const FileTransferItem& item) const;
  void _openPicker(std::function<void(std::vector<std::string>)> done);

  std::shared_ptr<FileManagerService> _service;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::unique_ptr<FilePanelModel> _model;
  std::function<void()> _onClose;
  toolkit::Subscription _serviceWatch;
  Gtk::EventBox* _box = nullptr;
  Gtk::Label* _title = nullptr;
  Gtk::Button* _close = nullptr;
  Gtk::Box* _body = nullptr;
  Gtk::Box* _footer = nullptr;
  Glib::RefPtr<Gtk::CssProvider> _css;
  std::string _drawnBody;  // what the panes show now
  // The transfers' rows as built, and what they are made of: while a file
  // moves its row is written anew, not built anew. Rebuilt with every
  // progress report, a row's Cancel button was a new one between a click's
  // press and its release, and the click was lost.
  std::string _drawnFooter;
  struct TransferRow {
    Gtk::Label *percent = nullptr, *bytes = nullptr, *speed = nullptr;
    Gtk::ProgressBar* bar = nullptr;
  };
  std::vector<TransferRow> _transferRows;
  bool _started = false;
  bool _redrawQueued = false;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

class FileManagerPanel : public PanelOverlay {
 public:
  FileManagerPanel(ReruvozovidRemotePageContentState& state, Glib::RefPtr<Gio::SimpleActionGroup> actions)
      : PanelOverlay(state, std::move(actions), "file-panel-layer") {}

 protected:
  bool wanted() const override;
  SessionPanelView* makeView() override;
};

}  // namespace orvik_webrtc
