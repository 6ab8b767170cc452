/*
 * Keeps the simulated accounts, tokens, desktops and QR sessions in memory, filled from a JSON
 * scenario and then changed by requests. No timer runs: deadlines are stored, and settle or a
 * lookup compares them with the injected clock when someone asks, so code that depends on a status
 * must settle first. A request typically goes from userForToken to desktopOf, and the Desktop
 * found there is handed to powerAction, rollback or connectionData. Refusals are thrown by fail
 * with their HTTP status, and lookups return pointers or references into State's own containers.
 */
#include "devserver/state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace devserver {

void fail(int status, std::string message) { throw ApiError{status, std::move(message)}; }

// The steady clock serves deadlines that stay inside the process, so changing the system time does
// not disturb them. The wall clock serves QR expiry, which is sent to the client as a point in
// time.
Clock Clock::system() {
  return Clock{
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }};
}

// Gives two characters a byte, high half first: byte 0xAF becomes "af", and 16 bytes make 32
// characters. It throws rather than return weak or partial output when the generator fails.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {

// Tokens are keyed by this digest, so the token map does not hold their text.
std::string sha256Hex(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Returns 32 raw bytes, not hex. They may include zero bytes, hence the string built with an
// explicit length. The salt goes in as its hex text, so the same text must be used again when
// checking.
std::string pbkdf2(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096,
                    EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

const std::set<std::string>& connectionKinds() {
  static const std::set<std::string> kinds{"freerdp", "freerdp2", "freerdp3", "rdp",     "spice", "orvik",
                                           "moonlight", "blast",  "pcoip",    "Horizon", "console"};
  return kinds;
}

bool isRdpKind(const std::string& kind) {
  return kind == "freerdp" || kind == "freerdp2" || kind == "freerdp3" || kind == "rdp";
}

std::string lower(std::string s) {
  // Taking the character as unsigned char matters: std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The same reading of a rollback flag as the client's, so the snapshot button
// and the server agree on which desktops may be restored.
std::optional<bool> rollbackFlag(const Json& value) {
  // Integers other than 1 mean false, and so do strings other than "1" or "true" in any case.
  // Null, fractions, arrays and objects give nullopt, which lets supportsRollback look further.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() == 1;
  if (value.is_string()) {
    auto text = value.get<std::string>();
    return lower(text) == "true" || text == "1";
  }
  return std::nullopt;
}

// Reads one scenario object member by member and refuses members it does not
// know, so a misspelt key fails loudly instead of being ignored.
class Reader {
 public:
  // Keeps a reference to the object, so the JSON must outlive the reader. The path in where, such
  // as "scenario.users[0]", prefixes the error messages.
  Reader(const Json& object, std::string where) : _object(object), _where(std::move(where)) {
    if (!_object.is_object()) fail(400, _where + " must be an object");
  }

  // Marks the key as known even when it is absent. The other getters all pass through here, so a
  // member is accepted by done once it has been asked for.
  const Json* any(const std::string& key) {
    _seen.insert(key);
    auto it = _object.find(key);
    return it == _object.end() ? nullptr : &*it;
  }

  // Only an absent key gives nullopt; null is refused as a wrong type. The other typed getters
  // keep the same rule.
  std::optional<std::string> optString(const std::string& key) {
    const Json* v = any(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(400, name(key) + " must be a string");
    return v->get<std::string>();
  }

  std::string string(const std::string& key) {
    auto v = optString(key);
    if (!v) fail(400, name(key) + " is required");
    return *v;
  }

  std::optional<int64_t> optInt(const std::string& key) {
    const Json* v = any(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) fail(400, name(key) + " must be an integer");
    return v->get<int64_t>();
  }

  std::optional<bool> optBool(const std::string& key) {
    const Json* v = any(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(400, name(key) + " must be a bool");
    return v->get<bool>();
  }

  std::optional<std::vector<std::string>> optStrings(const std::string& key) {
    const Json* v = any(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) fail(400, name(key) + " must be an array of strings");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) fail(400, name(key) + " must be an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  const Json& array(const std::string& key) {
    const Json* v = any(key);
    // Static, because the function returns a reference and a local array would be gone by the time
    // the caller used it.
    static const Json empty = Json::array();
    if (!v) return empty;
    if (!v->is_array()) fail(400, name(key) + " must be an array");
    return *v;
  }

  // Must come after the last getter for this object, since a member not yet read counts as
  // unknown.
  void done() {
    for (auto it = _object.begin(); it != _object.end(); ++it)
      if (!_seen.count(it.key())) fail(400, name(it.key()) + " is not a known member");
  }

  std::string name(const std::string& key) const { return _where + "." + key; }

 private:
  const Json& _object;
  std::string _where;
  std::set<std::string> _seen;
};

int64_t nonNegative(int64_t v, const std::string& what) {
  if (v < 0) fail(400, what + " must not be negative");
  return v;
}

}  // namespace

bool isKnownConnectionKind(const std::string& kind) { return connectionKinds().count(kind) > 0; }

// Users and pools are read before desktops, whose pool names are checked against the pools already
// stored. The first error throws, so no half-filled State results.
State::State(const Json& scenario, Clock clock) : _clock(std::move(clock)) {
  Reader top(scenario, "scenario");
  // Three cases: absent keeps the default setting, null removes the version, and a string replaces
  // it.
  if (const Json* v = top.any("version")) {
    if (v->is_null())
      _settings.version.reset();
    else if (v->is_string())
      _settings.version = v->get<std::string>();
    else
      fail(400, "scenario.version must be a string or null");
  }
  if (auto v = top.optInt("powerDelayMs")) _settings.powerDelayMs = nonNegative(*v, "scenario.powerDelayMs");
  if (auto v = top.optInt("tokenTtlSeconds")) _settings.tokenTtlSeconds = nonNegative(*v, "scenario.tokenTtlSeconds");
  if (auto v = top.optInt("qrTtlSeconds")) _settings.qrTtlSeconds = nonNegative(*v, "scenario.qrTtlSeconds");
  if (auto v = top.optBool("autoApproveRegistrations")) _settings.autoApproveRegistrations = *v;
  if (auto v = top.optStrings("domains")) _domains = *v;

  const Json& users = top.array("users");
  for (size_t i = 0; i < users.size(); ++i) {
    Reader r(users[i], "scenario.users[" + std::to_string(i) + "]");
    User u;
    u.username = r.string("username");
    auto password = r.string("password");
    u.id = r.optString("id").value_or("");
    u.nickname = r.optString("nickname").value_or("");
    u.email = r.optString("email").value_or("");
    u.domain = r.optString("domain").value_or("default");
    u.pending = r.optBool("pending").value_or(false);
    r.done();
    // A scenario account in domain "mac" keeps its name as written; only registerUser appends
    // "@mac".
    u.mac = u.domain == "mac";
    if (u.username.empty()) fail(400, r.name("username") + " must not be empty");
    if (findUser(u.username)) fail(400, r.name("username") + " repeats \"" + u.username + "\"");
    addUser(std::move(u), password);
  }

  const Json& pools = top.array("pools");
  for (size_t i = 0; i < pools.size(); ++i) {
    Reader r(pools[i], "scenario.pools[" + std::to_string(i) + "]");
    Pool p;
    p.id = r.string("id");
    p.name = r.optString("name").value_or(p.id);
    p.connecttype = r.optString("connecttype");
    // Stored as raw JSON, so a scenario can give the flag as a bool, number or string and have it
    // sent out in that form.
    if (const Json* v = r.any("rollback")) p.rollback = *v;
    if (const Json* v = r.any("resource")) {
      if (!v->is_object()) fail(400, r.name("resource") + " must be an object");
      p.resource = *v;
    }
    p.connectionTypes = r.optStrings("connectionTypes");
    r.done();
    if (_pools.count(p.id)) fail(400, r.name("id") + " repeats \"" + p.id + "\"");
    // The key is copied from p.id before the value is moved, because the pair builds its first
    // member first.
    _pools.emplace(p.id, std::move(p));
  }

  const Json& desktops = top.array("desktops");
  for (size_t i = 0; i < desktops.size(); ++i) {
    Reader r(desktops[i], "scenario.desktops[" + std::to_string(i) + "]");
    Desktop d;
    d.vmid = r.string("vmid");
    d.vmname = r.optString("vmname").value_or(d.vmid);
    d.status = r.optString("status").value_or("stopped");
    d.poolId = r.optString("pool");
    // An explicit null is kept as a set value, which desktopJson later reports as null instead of
    // leaving the pool out.
    if (const Json* v = r.any("poolRaw")) d.poolRaw = *v;
    d.ip = r.optString("ip");
    d.ostype = r.optString("ostype");
    d.backend = r.optString("backend");
    d.vmtype = r.optString("vmtype");
    d.rdpport = r.optInt("rdpport");
    d.templ = r.optInt("template");
    d.connectionTypes = r.optStrings("connectionTypes");
    if (const Json* v = r.any("metadata")) {
      if (!v->is_object()) fail(400, r.name("metadata") + " must be an object");
      d.metadata = *v;
    }
    // Without owners the desktop belongs to everyone, while an empty array makes it visible to no
    // one.
    d.owners = r.optStrings("owners").value_or(std::vector<std::string>{"*"});
    const Json& snaps = r.array("snapshots");
    for (size_t k = 0; k < snaps.size(); ++k) {
      Reader s(snaps[k], r.name("snapshots") + "[" + std::to_string(k) + "]");
      Snapshot snap;
      snap.name = s.string("name");
      snap.snaptime = s.optInt("snaptime");
      snap.description = s.optString("description");
      s.done();
      // "current" is reserved for the entry that snapshotList adds itself.
      if (snap.name.empty() || snap.name == "current") fail(400, s.name("name") + " must be a snapshot's own name");
      d.snapshots.push_back(std::move(snap));
    }
    // "copies": N stands for N such desktops, "<vmid>-1" … "<vmid>-N" named
    // "<vmname> 1" …, for scenarios with long lists.
    std::optional<int64_t> copies = r.optInt("copies");
    r.done();
    if (d.poolId && !_pools.count(*d.poolId)) fail(400, r.name("pool") + " names no pool \"" + *d.poolId + "\"");
    if (copies && (*copies < 1 || *copies > 100000)) fail(400, r.name("copies") + " must be between 1 and 100000");
    std::vector<Desktop> made;
    if (!copies) {
      made.push_back(std::move(d));
    } else {
      for (int64_t k = 1; k <= *copies; ++k) {
        // Everything else, including owners, snapshots and pool, is copied unchanged to each
        // numbered desktop.
        Desktop c = d;
        c.vmid = d.vmid + "-" + std::to_string(k);
        c.vmname = d.vmname + " " + std::to_string(k);
        made.push_back(std::move(c));
      }
    }
    // Copies are checked against earlier desktops as well as each other: vmid "a" with 2 copies
    // collides with an existing "a-2".
    std::set<std::string> ids;
    for (const auto& existing : _desktops) ids.insert(existing.vmid);
    for (auto& m : made) {
      if (!ids.insert(m.vmid).second) fail(400, r.name("vmid") + " repeats \"" + m.vmid + "\"");
      _desktops.push_back(std::move(m));
    }
  }
  top.done();
}

// The counter advances even when the account brings its own id. If it stands at 5 and such an
// account is added, the next unnamed one becomes "u6".
void State::addUser(User user, const std::string& password) {
  if (user.id.empty()) user.id = "u" + std::to_string(_nextUserId);
  ++_nextUserId;
  setPassword(user, password);
  _users.push_back(std::move(user));
}

// Draws a new salt on every change, so setting the same password twice stores different hashes.
void State::setPassword(User& user, const std::string& password) {
  user.salt = randomHex(16);
  user.passwordHash = pbkdf2(password, user.salt);
}

// CRYPTO_memcmp needs equal lengths, so the size is tested first; its running time does not depend
// on where the bytes differ.
bool State::checkPassword(const User& user, const std::string& password) const {
  std::string hash = pbkdf2(password, user.salt);
  return hash.size() == user.passwordHash.size() &&
         CRYPTO_memcmp(hash.data(), user.passwordHash.data(), hash.size()) == 0;
}

const User* State::findUser(const std::string& username) const {
  for (const auto& u : _users)
    if (u.username == username) return &u;
  return nullptr;
}

const User& State::login(const std::string& username, const std::string& password,
                         const std::optional<std::string>& loginType) {
  if (loginType && *loginType != "normal" && *loginType != "mac")
    fail(400, "loginType must be \"normal\" or \"mac\"");
  const User* user = findUser(username);
  // The same answer for an unknown name and a wrong password, so the API does
  // not tell which accounts exist.
  if (!user || !checkPassword(*user, password)) fail(401, "Invalid username or password");
  // A mismatched type gets the same answer as a wrong password. Leaving loginType out skips this
  // test, so a mac account can then sign in too.
  if (loginType && (*loginType == "mac") != user->mac) fail(401, "Invalid username or password");
  // Comes after the password check, so only someone who knows the password learns that the account
  // is pending.
  if (user->pending) fail(403, "Account is pending administrator approval");
  return *user;
}

// The plain token is returned to the caller while the map stores its digest. The deadline is in
// milliseconds: a lifetime of 60 seconds issued at 5000 ends at 65000.
std::string State::issueToken(const std::string& username) {
  std::string token = randomHex(32);
  _tokens[sha256Hex(token)] = {username, _clock.monotonicMs() + _settings.tokenTtlSeconds * 1000};
  return token;
}

const User* State::userForToken(const std::string& token) {
  if (token.empty()) return nullptr;
  auto it = _tokens.find(sha256Hex(token));
  if (it == _tokens.end()) return nullptr;
  // The deadline itself already counts as expired, so a lifetime of 0 makes tokens that never
  // work. The stale entry is dropped on this lookup.
  if (_clock.monotonicMs() >= it->second.expiresMonotonicMs) {
    _tokens.erase(it);
    return nullptr;
  }
  return findUser(it->second.username);
}

// The "mac" domain is accepted even when the scenario does not list it.
std::string State::registerUser(const std::string& username, const std::string& password,
                                const std::string& nickname, const std::string& domain) {
  if (domain != "mac" && std::find(_domains.begin(), _domains.end(), domain) == _domains.end())
    fail(400, "Unknown domain: " + domain);
  User u;
  // The suffix is added before the duplicate test, so "ann" and "ann@mac" can exist side by side.
  // The suffixed name is also the one to sign in with.
  u.username = domain == "mac" ? username + "@mac" : username;
  if (findUser(u.username)) fail(409, "Username already exists");
  u.nickname = nickname;
  u.domain = domain;
  u.mac = domain == "mac";
  u.pending = !_settings.autoApproveRegistrations;
  addUser(std::move(u), password);
  return _settings.autoApproveRegistrations ? "Registration successful"
                                            : "Registration successful, pending administrator approval";
}

void State::changePassword(const std::string& username, const std::string& oldPassword,
                           const std::string& newPassword) {
  for (auto& u : _users) {
    if (u.username != username) continue;
    if (!checkPassword(u, oldPassword)) fail(403, "Old password is incorrect");
    setPassword(u, newPassword);
    return;
  }
  fail(404, "User not found");
}

// Ignores ownership and does not settle, so the status may still be a transitional one whose time
// is up.
Desktop* State::findDesktop(const std::string& vmid) {
  for (auto& d : _desktops)
    if (d.vmid == vmid) return &d;
  return nullptr;
}

// An owner entry "*" matches every user. Due transitions are applied on the way, so callers see
// current statuses.
std::vector<Desktop*> State::desktopsOf(const User& user) {
  std::vector<Desktop*> out;
  for (auto& d : _desktops) {
    if (std::find(d.owners.begin(), d.owners.end(), "*") != d.owners.end() ||
        std::find(d.owners.begin(), d.owners.end(), user.username) != d.owners.end()) {
      settle(d);
      out.push_back(&d);
    }
  }
  return out;
}

// Searches the user's own list, so another user's desktop gives the same 404 as one that does not
// exist.
Desktop& State::desktopOf(const User& user, const std::string& vmid) {
  for (Desktop* d : desktopsOf(user))
    if (d->vmid == vmid) return *d;
  fail(404, "VM not found");
}

// Does nothing before the deadline or without a transition, so it can be called repeatedly.
void State::settle(Desktop& d) {
  if (d.transition && _clock.monotonicMs() >= d.transition->dueMs) {
    d.status = d.transition->after;
    d.transition.reset();
  }
}

std::string State::powerAction(Desktop& d, const std::string& action) {
  struct Rule {
    std::vector<std::string> from;
    std::string during;
    std::string after;
  };
  // Each action lists the states it may start from, the status shown while it runs and the final
  // one. "stop" also works on a paused desktop, "shutdown" only on a running one.
  static const std::map<std::string, Rule> rules{
      {"start", {{"stopped", "paused"}, "starting", "running"}},
      {"shutdown", {{"running"}, "stopping", "stopped"}},
      {"stop", {{"running", "paused"}, "stopping", "stopped"}},
      {"reboot", {{"running"}, "rebooting", "running"}},
      {"reset", {{"running"}, "rebooting", "running"}},
      {"suspend", {{"running"}, "suspending", "suspended"}},
      {"resume", {{"suspended", "paused"}, "resuming", "running"}},
  };
  auto rule = rules.find(action);
  if (rule == rules.end()) fail(400, "Unknown power action: " + action);
  // Must precede the busy test, or a finished transition would still block the next action.
  settle(d);
  if (d.vmtype == "external") fail(409, "Power actions are not available for external VMs");
  if (d.transition) fail(409, "VM is busy (" + d.status + ")");
  const auto& from = rule->second.from;
  if (std::find(from.begin(), from.end(), d.status) == from.end())
    fail(409, "Cannot " + action + " VM in state " + d.status);
  // Without a delay the final status is set at once and no intermediate one is ever visible.
  if (_settings.powerDelayMs == 0) {
    d.status = rule->second.after;
  } else {
    // With a delay of 3000, a start at 10000 shows "starting" and becomes "running" at the first
    // settle from 13000 on.
    d.transition = Desktop::Transition{rule->second.during, rule->second.after,
                                       _clock.monotonicMs() + _settings.powerDelayMs};
    d.status = rule->second.during;
  }
  return action + " accepted";
}

// Drops a pending transition first; otherwise a later settle would overwrite the forced status.
void State::forceStatus(Desktop& d, const std::string& status) {
  d.transition.reset();
  d.status = status;
}

const Pool* State::poolOf(const Desktop& d) const {
  if (!d.poolId) return nullptr;
  auto it = _pools.find(*d.poolId);
  return it == _pools.end() ? nullptr : &it->second;
}

// poolRaw takes precedence over the named pool and may hold any JSON, hence the object tests.
bool State::supportsRollback(const Desktop& d) const {
  Json pool;
  if (d.poolRaw) {
    pool = *d.poolRaw;
  } else if (const Pool* p = poolOf(d)) {
    pool = Json{{"pool", Json{{"rollback", p->rollback}}}};
  }
  if (!pool.is_object()) return false;
  // The nested flag wins when it can be read: false here ends the search even if the outer one is
  // true. Only a missing or unreadable value, such as null, falls through to the outer flag.
  if (auto inner = pool.find("pool"); inner != pool.end() && inner->is_object()) {
    if (auto r = inner->find("rollback"); r != inner->end())
      if (auto flag = rollbackFlag(*r)) return *flag;
  }
  if (auto r = pool.find("rollback"); r != pool.end())
    if (auto flag = rollbackFlag(*r)) return *flag;
  return false;
}

// Support is tested before the name, so an unsupported desktop gives 403 whether or not the
// snapshot exists. The snapshot list itself is not changed.
std::string State::rollback(Desktop& d, const std::string& name) {
  if (name.empty() || name == "current") fail(400, "snapshot must name a snapshot");
  if (!supportsRollback(d)) fail(403, "Snapshots are not supported for this VM");
  auto it = std::find_if(d.snapshots.begin(), d.snapshots.end(), [&](const Snapshot& s) { return s.name == name; });
  if (it == d.snapshots.end()) fail(404, "Snapshot not found");
  settle(d);
  if (d.transition) fail(409, "VM is busy (" + d.status + ")");
  if (_settings.powerDelayMs > 0) {
    // The present status is saved as the one to return to, so it must be read before being
    // overwritten: a stopped desktop goes through "restoring" back to "stopped".
    d.transition = Desktop::Transition{"restoring", d.status, _clock.monotonicMs() + _settings.powerDelayMs};
    d.status = "restoring";
  }
  return "Snapshot " + name + " restored";
}

// Returns poolRaw untouched whatever forConnection says. A desktop without a pool gives JSON null,
// which callers have to allow for.
Json State::poolJson(const Desktop& d, bool forConnection) {
  if (d.poolRaw) return *d.poolRaw;
  const Pool* p = poolOf(d);
  if (!p) return nullptr;
  Json pool = Json::object();
  pool["poolid"] = p->id;
  pool["poolname"] = p->name;
  if (p->connecttype) pool["connecttype"] = *p->connecttype;
  Json inner = Json::object();
  if (!p->rollback.is_null()) inner["rollback"] = p->rollback;
  if (forConnection) inner["resource"] = p->resource;
  pool["pool"] = inner;
  return pool;
}

Json State::desktopJson(Desktop& d) {
  settle(d);
  Json j = Json::object();
  j["vmid"] = d.vmid;
  j["vmname"] = d.vmname;
  j["status"] = d.status;
  if (Json pool = poolJson(d, false); !pool.is_null() || d.poolRaw) j["pool"] = pool;
  if (d.ip) j["ip"] = *d.ip;
  if (d.ostype) j["ostype"] = *d.ostype;
  if (d.rdpport) j["rdpport"] = *d.rdpport;
  if (d.backend) j["backend"] = *d.backend;
  if (d.templ) j["template"] = *d.templ;
  // The desktop's own list replaces the pool's rather than extending it, even when it is empty.
  if (d.connectionTypes) {
    j["connectionTypes"] = *d.connectionTypes;
  } else if (const Pool* p = poolOf(d); p && p->connectionTypes) {
    j["connectionTypes"] = *p->connectionTypes;
  }
  if (d.vmtype) j["vmtype"] = *d.vmtype;
  if (d.metadata) j["metadata"] = *d.metadata;
  return j;
}

// An unknown kind is refused with 400 before the running test, so it is reported for a stopped
// desktop too. Each successful call draws fresh credentials for the kinds that need them.
Json State::connectionData(const User& user, Desktop& d, const std::optional<std::string>& requested) {
  std::string kind;
  if (requested) {
    kind = *requested;
    if (!isKnownConnectionKind(kind)) fail(400, "Unsupported connection type: " + kind);
  } else {
    const Pool* p = poolOf(d);
    std::string poolKind = p && p->connecttype ? *p->connecttype : "";
    // A pool with no kind, or "all" in any case, falls back to "freerdp3".
    kind = poolKind.empty() || lower(poolKind) == "all" ? "freerdp3" : poolKind;
    // The exact spelling is tried first because "Horizon" is known only with its capital. "SPICE"
    // then succeeds as "spice", while "HORIZON" becomes "horizon" and is refused.
    if (!isKnownConnectionKind(kind)) kind = lower(kind);
    if (!isKnownConnectionKind(kind)) fail(400, "Unsupported connection type: " + kind);
  }
  settle(d);
  if (d.status != "running") fail(409, "VM is not running");

  const std::string ip = d.ip.value_or("127.0.0.1");
  int64_t port = 0;
  Json conf = Json{{"fullscreen", true}};
  if (isRdpKind(kind)) {
    port = d.rdpport.value_or(3389);
    conf["domain"] = "";
    conf["security"] = "nla";
    conf["gateway"] = nullptr;
  } else if (kind == "spice") {
    port = 61000;
  } else if (kind == "orvik") {
    port = 9923;
    conf["bitrate"] = "auto";
    conf["fps"] = "auto";
  } else if (kind == "moonlight") {
    port = 47989;
    conf["app"] = "Desktop";
  } else if (kind == "blast" || kind == "pcoip" || kind == "Horizon") {
    port = kind == "blast" ? 22443 : kind == "pcoip" ? 4172 : 443;
    conf["brokerUrl"] = "https://" + ip + "/broker";
  } else if (kind == "console") {
    port = 5900;
    conf["ticket"] = randomHex(16);
  }

  Json data = Json::object();
  data["vmid"] = d.vmid;
  data["vmname"] = d.vmname;
  data["connectType"] = kind;
  data["ip"] = ip;
  data["port"] = port;
  data["username"] = user.username;
  Json pool = poolJson(d, kind == "orvik");
  if (kind == "orvik") {
    data["proxy"] = "/ws";
    StreamLogin login{"orvik-" + randomHex(4), randomHex(16), d.vmid,
                      _clock.monotonicMs() + _settings.tokenTtlSeconds * 1000};
    // Filed under its user name, where findStreamLogin finds it until the deadline. It lasts as
    // long as an access token issued at the same moment.
    _streamLogins[login.user] = login;
    // The pool may be null or any raw JSON, so both levels are made objects before the credentials
    // go in. This changes the reply's copy, not the stored pool.
    if (!pool.is_object()) pool = Json::object();
    if (!pool.contains("pool") || !pool["pool"].is_object()) pool["pool"] = Json::object();
    pool["pool"]["orvik"] = Json{{"user", login.user}, {"pass", login.pass}};
  }
  data["pool"] = pool;
  if (kind == "spice" || kind == "orvik") {
    data["spriceInfo"] = Json{{"host", ip},
                              {"tls-port", 61000},
                              {"password", randomHex(12)},
                              {"ca", _caPem},
                              {"host-subject", "CN=orvik-devserver"},
                              {"proxy", ""},
                              {"release-cursor", "shift+f12"},
                              {"secure-attention", "ctrl+alt+end"},
                              {"toggle-fullscreen", "shift+f11"}};
  }
  data["conf"] = conf;
  return data;
}

// A lookup does not use the login up; it keeps working until its deadline, when the next lookup
// removes it.
const StreamLogin* State::findStreamLogin(const std::string& user) {
  auto it = _streamLogins.find(user);
  if (it == _streamLogins.end()) return nullptr;
  if (_clock.monotonicMs() >= it->second.expiresMonotonicMs) {
    _streamLogins.erase(it);
    return nullptr;
  }
  return &it->second;
}

Json State::snapshotList(Desktop& d) {
  Json list = Json::array();
  for (const auto& s : d.snapshots) {
    Json j = Json::object();
    j["name"] = s.name;
    if (s.snaptime) j["snaptime"] = *s.snaptime;
    if (s.description) j["description"] = *s.description;
    list.push_back(j);
  }
  // This closing entry is present even when the desktop has no snapshots, and rollback refuses its
  // name.
  list.push_back(Json{{"name", "current"}, {"description", "You are here!"}});
  return list;
}

// Returns the stored session, not the local one, so later changes through the reference persist.
QrSession& State::newQrSession() {
  QrSession s;
  s.id = randomHex(16);
  s.expireAtWallMs = _clock.wallMs() + _settings.qrTtlSeconds * 1000;
  auto [it, inserted] = _qr.emplace(s.id, s);
  return it->second;
}

QrSession* State::findQrSession(const std::string& id) {
  auto it = _qr.find(id);
  if (it == _qr.end()) return nullptr;
  settle(it->second);
  return &it->second;
}

// Only open sessions expire by time. A confirmed one keeps its status, so a client polling late
// can still collect its token.
void State::settle(QrSession& s) {
  if ((s.status == "pending" || s.status == "scanned") && _clock.wallMs() >= s.expireAtWallMs) s.status = "expired";
}

// A second scan fails with 409, as does one after the expiry time.
void State::scanQr(QrSession& s) {
  settle(s);
  if (s.status != "pending") fail(409, "QR session is " + s.status);
  s.status = "scanned";
}

// Scanning first is not required: a pending session can be confirmed directly.
void State::confirmQr(QrSession& s, const std::string& username) {
  settle(s);
  if (s.status != "pending" && s.status != "scanned") fail(409, "QR session is " + s.status);
  if (!findUser(username)) fail(404, "User not found");
  s.status = "confirmed";
  s.username = username;
  // Issued once and kept in the session, so repeated polls return the same token.
  s.token = issueToken(username);
}

// Also a confirmed session, so tests can play a confirmation the client
// never polled in time; the token it was given stays valid.
void State::expireQr(QrSession& s) {
  settle(s);
  s.status = "expired";
}

// Settles desktops and QR sessions as it goes, so reading the description can itself change stored
// statuses. Password hashes and session tokens are left out.
Json State::describe() {
  Json j = Json::object();
  j["version"] = _settings.version ? Json(*_settings.version) : Json(nullptr);
  j["powerDelayMs"] = _settings.powerDelayMs;
  j["domains"] = _domains;
  Json users = Json::array();
  for (const auto& u : _users)
    users.push_back(
        Json{{"id", u.id}, {"username", u.username}, {"domain", u.domain}, {"mac", u.mac}, {"pending", u.pending}});
  j["users"] = users;
  Json desktops = Json::array();
  for (auto& d : _desktops) {
    // Settles the desktop and applies the pool's connection types, so these entries match what a
    // client is sent, plus the two members added below.
    Json dj = desktopJson(d);
    dj["owners"] = d.owners;
    dj["supportRollback"] = supportsRollback(d);
    desktops.push_back(dj);
  }
  j["desktops"] = desktops;
  Json qr = Json::array();
  for (auto& [id, s] : _qr) {
    settle(s);
    qr.push_back(Json{{"sessionId", id}, {"status", s.status}, {"expireAt", s.expireAtWallMs}});
  }
  j["qrSessions"] = qr;
  return j;
}

}  // namespace devserver
