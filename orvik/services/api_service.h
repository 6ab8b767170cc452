#pragma once
// The client's one front for the management server. Requests are made by the
// SDK; this service points the SDK's server client at the configured server,
// carries the in-memory access token, decodes answers and turns every failure
// into a value the screens can show. Nothing here throws to its callers.

#include <toolkit/future.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/models/vm_model.h"

namespace orvik {

class ApiService {
 public:
  static ApiService& instance();

  std::optional<std::string> _accessToken;
  std::function<void()> onUnauthorized;

  toolkit::Task<LoginResponse> login(std::string username, std::string password,
                                     std::optional<std::string> loginType = std::nullopt);
  toolkit::Task<Json> registerUser(std::string username, std::string password, std::string nickname,
                                   std::string domain);
  toolkit::Task<std::vector<DomainModel>> getDomainList();
  toolkit::Task<std::vector<VmModel>> getVmList();
  // A reload of a list already shown: the desktops that `keep` lets through
  // (all when it is empty), decoded, filtered and compared with `shown`
  // beside the main loop. The answer is `shown` itself when nothing
  // differs, so a caller tells a change by the pointer; an empty list on any
  // failure, as above.
  using VmList = std::shared_ptr<const std::vector<VmModel>>;
  toolkit::Task<VmList> getVmList(std::function<bool(const VmModel&)> keep, VmList shown);
  toolkit::Task<Json> getVmConfig(std::string vmId, std::string connectType);
  toolkit::Task<Json> vmPowerAction(std::string action, std::string vmId);
  toolkit::Task<std::vector<Json>> getSnapshotList(std::string vmId);
  toolkit::Task<Json> rollbackSnapshot(std::string snapshotName, std::string vmId);
  toolkit::Task<Json> changePassword(std::string oldPassword, std::string newPassword);
  toolkit::Task<bool> testConnection(std::string serverAddress);

  // Hands the token to the SDK and keeps it; the SDK's reason when it refuses
  // the token, which then leaves no token at all (signed out).
  std::optional<std::string> setAccessToken(const std::string& token);
  void clearAccessToken();

  // The version gate: false only for a well-formed version below 1.0.6.
  static bool _isVersionCompatible(const std::string& version);

  static Json failure(const std::string& error);

 private:
  // QR sign-in requests hold the shared server client as this service's own do.
  friend class QrLoginService;

  ApiService() = default;

  // A request's hold on the shared server client, from its preparation to
  // its expiry check; a connection test re-points the client only while no
  // request holds it.
  class RequestSlot {
   public:
    RequestSlot() = default;
    explicit RequestSlot(ApiService* api) : _api(api) {}
    RequestSlot(RequestSlot&& o) noexcept : _api(std::exchange(o._api, nullptr)) {}
    RequestSlot& operator=(RequestSlot&& o) noexcept {
      if (this != &o) {
        release();
        _api = std::exchange(o._api, nullptr);
      }
      return *this;
    }
    ~RequestSlot() { release(); }

   private:
    void release();
    ApiService* _api = nullptr;
  };

  toolkit::Task<RequestSlot> _prepareSdk();
  void _checkAuthExpired();
  void expiryCheckAfterFailure();
  // While a connection test has the shared server client pointed elsewhere,
  // or is about to, other requests wait for it to put the client back.
  toolkit::Task<> waitForTest();
  // A test waits for the requests already under way: the SDK reads the
  // client's address and token only when a request leaves.
  toolkit::Task<> waitForRequests();
  void endRequest();

  int _testsRunning = 0;
  int _testsWaiting = 0;
  int _requestsInFlight = 0;
  std::vector<toolkit::Promise<void>> _waitingForTest;
  std::vector<toolkit::Promise<void>> _waitingForRequests;
};

}  // namespace orvik
