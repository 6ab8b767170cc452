// The devserver's in-memory world: accounts, tokens, desktops with their power
// states, snapshots and QR sign-in sessions. Everything runs on the one GLib
// main loop, so nothing here is locked. Timed changes (power transitions,
// token and QR expiry) are settled lazily against the clock whenever a record
// is read, which keeps the model free of timers and lets tests drive time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

using Json = nlohmann::ordered_json;

// Thrown by the model and the handlers; the HTTP layer turns it into
// {"success": false, "message": ...} with this status.
struct ApiError {
  int status;
  std::string message;
};

[[noreturn]] void fail(int status, std::string message);

struct Clock {
  std::function<int64_t()> monotonicMs;
  std::function<int64_t()> wallMs;
  static Clock system();
};

struct User {
  std::string id;
  std::string username;
  std::string nickname;
  std::string email;
  std::string domain;
  bool mac = false;      // signs in only with loginType "mac" (or none)
  bool pending = false;  // registered, waiting for approval
  std::string salt;
  std::string passwordHash;
};

struct Pool {
  std::string id;
  std::string name;
  std::optional<std::string> connecttype;
  Json rollback;  // kept as given: bool, 0/1 or text, as real servers vary
  Json resource = Json::object();
  std::optional<std::vector<std::string>> connectionTypes;
};

struct Snapshot {
  std::string name;
  std::optional<int64_t> snaptime;
  std::optional<std::string> description;
};

struct Desktop {
  std::string vmid;
  std::string vmname;
  std::string status;
  std::optional<std::string> poolId;
  std::optional<Json> poolRaw;  // sent unchanged as "pool" in place of the pool's object
  std::optional<std::string> ip, ostype, backend, vmtype;
  std::optional<int64_t> rdpport, templ;
  std::optional<std::vector<std::string>> connectionTypes;
  std::optional<Json> metadata;
  std::vector<std::string> owners;  // "*" means every account
  std::vector<Snapshot> snapshots;

  struct Transition {
    std::string during;
    std::string after;
    int64_t dueMs;
  };
  std::optional<Transition> transition;
};

struct QrSession {
  std::string id;
  int64_t expireAtWallMs = 0;
  std::string status = "pending";
  std::string username;
  std::string token;
};

struct Settings {
  std::optional<std::string> version = "1.0.8";
  int64_t powerDelayMs = 1500;
  int64_t tokenTtlSeconds = 3600;
  int64_t qrTtlSeconds = 300;
  bool autoApproveRegistrations = true;
};

// A one-time streaming login minted with an "orvik" connection answer, kept
// for the streaming side that will check it.
struct StreamLogin {
  std::string user;
  std::string pass;
  std::string vmid;
  int64_t expiresMonotonicMs;
};

class State {
 public:
  // Builds the world from a scenario document; a malformed one throws
  // ApiError (status 400) whose message names the offending member.
  State(const Json& scenario, Clock clock);

  Settings& settings() { return _settings; }
  const std::vector<std::string>& domains() const { return _domains; }
  void setCaPem(std::string pem) { _caPem = std::move(pem); }

  // Accounts and tokens.
  const User& login(const std::string& username, const std::string& password,
                    const std::optional<std::string>& loginType);
  std::string issueToken(const std::string& username);
  const User* userForToken(const std::string& token);
  std::string registerUser(const std::string& username, const std::string& password,
                           const std::string& nickname, const std::string& domain);
  void changePassword(const std::string& username, const std::string& oldPassword,
                      const std::string& newPassword);
  const User* findUser(const std::string& username) const;

  // Desktops.
  std::vector<Desktop*> desktopsOf(const User& user);
  Desktop& desktopOf(const User& user, const std::string& vmid);
  Desktop* findDesktop(const std::string& vmid);
  std::string powerAction(Desktop& desktop, const std::string& action);
  std::string rollback(Desktop& desktop, const std::string& snapshot);
  void forceStatus(Desktop& desktop, const std::string& status);
  Json desktopJson(Desktop& desktop);
  Json connectionData(const User& user, Desktop& desktop, const std::optional<std::string>& kind);
  Json snapshotList(Desktop& desktop);
  bool supportsRollback(const Desktop& desktop) const;

  // QR sign-in.
  QrSession& newQrSession();
  QrSession* findQrSession(const std::string& id);
  void scanQr(QrSession& session);
  void confirmQr(QrSession& session, const std::string& username);
  void expireQr(QrSession& session);

  const StreamLogin* findStreamLogin(const std::string& user);

  Json describe();
  int64_t wallMs() const { return _clock.wallMs(); }

 private:
  void settle(Desktop& desktop);
  void settle(QrSession& session);
  Json poolJson(const Desktop& desktop, bool forConnection);
  const Pool* poolOf(const Desktop& desktop) const;
  void addUser(User user, const std::string& password);
  bool checkPassword(const User& user, const std::string& password) const;
  void setPassword(User& user, const std::string& password);

  Clock _clock;
  Settings _settings;
  std::string _caPem;
  std::vector<std::string> _domains;
  std::vector<User> _users;
  std::map<std::string, Pool> _pools;
  std::vector<Desktop> _desktops;
  struct TokenEntry {
    std::string username;
    int64_t expiresMonotonicMs;
  };
  std::map<std::string, TokenEntry> _tokens;  // keyed by the token's SHA-256, never the token
  std::map<std::string, QrSession> _qr;
  std::map<std::string, StreamLogin> _streamLogins;
  int _nextUserId = 1;
};

// Known connection kinds, as the client sends them ("Horizon" capitalised).
bool isKnownConnectionKind(const std::string& kind);

// Random bytes as lower-case hex, from OpenSSL's generator.
std::string randomHex(size_t bytes);

}  // namespace devserver
