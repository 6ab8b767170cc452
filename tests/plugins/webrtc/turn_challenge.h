#pragma once
// A stand-in TURN server on 127.0.0.1 that only does the first step of
// RFC 5766 allocation: it answers a request without credentials with 401
// (realm and nonce), then records the user name of the authenticated retry
// and whether its MESSAGE-INTEGRITY checks out with a given password. That
// is enough to see credentials arrive on the wire exactly as configured.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testpeer {

class TurnChallenge {
 public:
  explicit TurnChallenge(std::string expectedPassword);
  ~TurnChallenge();
  int port() const { return _port; }

  bool sawAuthenticatedRequest() const { return _authenticated.load(); }
  std::string username() const;
  bool integrityValid() const { return _valid.load(); }

 private:
  void serve();
  std::string _password;
  int _fd = -1;
  int _port = 0;
  std::atomic<bool> _stop{false}, _authenticated{false}, _valid{false};
  mutable std::mutex _mutex;
  std::string _username;
  std::thread _thread;
};

}  // namespace testpeer
