// The streaming server of the devserver: the two-phase WSS login and, per
// session, a webrtcbin offerer, on the devserver's HTTPS SoupServer under
// "/ws". docs/streaming-devserver.md describes the protocol as it is spoken
// here and the test controls.
#pragma once

#include "devserver/streaming/offerer.h"
#include "devserver/streaming/recorder.h"
#include "devserver/streaming/session_desk.h"
#include "devserver/streaming/settings.h"
#include "devserver/world.h"

#include <libsoup/soup.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devserver::streaming {

// What the next login sockets do, in place of the normal course.
struct LoginScript {
  std::string action;                // see kLoginActions
  std::optional<std::string> error;  // "refuse": the answer's "error", none to leave it out
  int64_t remaining = 1;             // -1: until cleared
};

// What the next session sockets do.
struct SessionScript {
  std::string action;                 // see kSessionActions
  std::optional<std::string> reason;  // "reject": the "reason", none to leave it out
  int64_t remaining = 1;
};

extern const std::set<std::string> kLoginActions;
extern const std::set<std::string> kSessionActions;

class StreamingServer;
class LoginSocket;

class Session {
 public:
  enum class Phase { waitingSocket, waitingRequest, accepted, rejected, silent, ended };

  Session(StreamingServer& server, std::string id, std::string ticket, std::string user, std::string vmid,
          std::string expectedPath);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return _id; }
  const std::string& ticket() const { return _ticket; }
  const std::string& expectedPath() const { return _expectedPath; }
  Phase phase() const { return _phase; }
  bool claimed() const { return _claimed; }
  bool ended() const { return _phase == Phase::ended; }
  Json describe() const;

  // The handshake has chosen this session; its script is fixed from here.
  void claim(SessionScript script);
  void attach(SoupWebsocketConnection* conn);
  void end(const std::string& why);

  // Test controls; each throws ApiError 409 when the session cannot.
  void closeSocket(int code, const std::string& reason);
  void breakSocket();
  void reject(const std::optional<std::string>& reason);
  void sendRaw(const std::string& bytes, bool binary);
  void closeDataChannel();
  void closePeer(const std::string& how);
  void openDataChannel(const std::string& label);
  void sendOnDataChannel(const std::string& text);
  Json sendCursor(const Json& request);
  Json changeBitrate(const Json& request);
  void setColor(uint32_t argb);
  // The stamped frames numbered above `after` (-1: all kept); 409 without
  // the stamp.
  Json stampedFrames(int64_t after);
  Json sendClipboard(const Json& request);
  Json describeTransfers() const;

 private:
  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self);
  static void onClosed(SoupWebsocketConnection*, gpointer self);
  static void onError(SoupWebsocketConnection*, GError* error, gpointer self);

  void handleText(const std::string& text);
  void handleConnectRequest(const Json& request);
  void accept(bool offer, bool dataChannel);
  void handleAnswer(const Json& message);
  void handleIce(const Json& message);
  void handleDataMessage(const ChannelInfo& channel, const std::string& text);
  void send(const Json& message);
  void sendError(const std::string& text, const std::string& code);
  Offerer& offerer();
  SoupWebsocketConnection* liveSocket();
  void clearTimer();

  StreamingServer& _server;
  std::string _id, _ticket, _user, _vmid, _expectedPath;
  Phase _phase = Phase::waitingSocket;
  bool _claimed = false;
  SessionScript _script;
  SoupWebsocketConnection* _conn = nullptr;
  std::unique_ptr<Offerer> _offerer;
  std::unique_ptr<SessionDesk> _desk;
  guint _timer = 0;
  std::string _endReason;
  Json _clientInfo;
  Json _turn;
  int _bitrateKbps = 10000;
  int _fps = 30;
  int64_t _cursorSerial = 0;
  int _candidatesSent = 0;
  int _candidatesReceived = 0;
  std::string _lastError;
};

class StreamingServer {
 public:
  // Registers the WebSocket endpoints on `server` (a reference is taken).
  StreamingServer(SoupServer* server, World& world, Settings settings, bool verbose);
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  Settings& settings() { return _settings; }
  Recorder& recorder() { return _recorder; }
  Desk& desk() { return _desk; }
  World& world() { return _world; }

  void pushLoginScript(LoginScript script) { _loginScripts.push_back(std::move(script)); }
  void pushSessionScript(SessionScript script) { _sessionScripts.push_back(std::move(script)); }
  void clearScripts();
  Json describeScripts() const;
  Json describeSessions() const;
  // A session by its id, or "current" for the newest one not ended; 404.
  Session& session(const std::string& id);
  // Ends every socket and session and goes back to the start-up settings.
  void reset();

  // Chatter only with --verbose; warnings always (stderr). Never given a
  // password, a ticket or a message body.
  void log(const std::string& line) const;
  void warn(const std::string& line) const;

  // For the sockets.
  std::optional<std::string> checkLogin(const std::string& user, const std::string& password, std::string& vmid);
  Session* startSession(const std::string& user, const std::string& vmid, const std::string& prefix,
                        bool relativeUrl, std::string& wsUrl);
  int liveSessions() const;
  void scheduleReap();

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  static void onSocket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* conn,
                       gpointer self);
  void route(SoupServerMessage* msg, const std::string& path);
  LoginScript takeLoginScript();
  SessionScript takeSessionScript();
  void reap();

  SoupServer* _server;
  World& _world;
  const Settings _startSettings;
  Settings _settings;
  bool _verbose;
  Recorder _recorder;
  Desk _desk;
  std::deque<LoginScript> _loginScripts;
  std::deque<SessionScript> _sessionScripts;
  std::vector<std::unique_ptr<LoginSocket>> _logins;
  std::vector<std::unique_ptr<Session>> _sessions;
  std::set<std::string> _usedLogins;
  int _nextLogin = 1;
  int _nextSession = 1;
  guint _reapSource = 0;
};

}  // namespace devserver::streaming
