#pragma once
// A named, two-ended call channel between the client and a native plug-in.
// Arguments and results are JSON values. The plug-in installs a handler for
// calls from the client; the client may install one for calls from the
// plug-in. A call with no handler on the other end answers notImplemented.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "toolkit/future.h"

namespace toolkit {

struct MethodResult {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  nlohmann::json value;        // success
  std::string errorCode;       // error
  std::string errorMessage;    // error
  nlohmann::json errorDetails;

  static MethodResult success(nlohmann::json v = nullptr) {
    MethodResult r;
    r.kind = Kind::success;
    r.value = std::move(v);
    return r;
  }
  static MethodResult error(std::string code, std::string message, nlohmann::json details = nullptr) {
    MethodResult r;
    r.kind = Kind::error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    return r;
  }
  static MethodResult notImplemented() { return MethodResult{}; }
  bool ok() const { return kind == Kind::success; }
};

class MethodChannel {
 public:
  // reply may be called later, from any thread, exactly once.
  using Reply = std::function<void(MethodResult)>;
  using Handler = std::function<void(const std::string& method, const nlohmann::json& args, Reply reply)>;

  explicit MethodChannel(std::string name) : _name(std::move(name)) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return _name; }

  void setPluginHandler(Handler h) { _pluginHandler = std::move(h); }
  void setClientHandler(Handler h) { _clientHandler = std::move(h); }
  bool hasPluginHandler() const { return static_cast<bool>(_pluginHandler); }

  // Client -> plug-in.
  Future<MethodResult> invoke(const std::string& method, const nlohmann::json& args = nullptr) {
    return call(_pluginHandler, method, args);
  }
  // Plug-in -> client.
  Future<MethodResult> invokeClient(const std::string& method, const nlohmann::json& args = nullptr) {
    return call(_clientHandler, method, args);
  }

 private:
  static Future<MethodResult> call(const Handler& h, const std::string& method, const nlohmann::json& args) {
    Promise<MethodResult> promise;
    auto future = promise.future();
    if (!h) {
      promise.setValue(MethodResult::notImplemented());
      return future;
    }
    try {
      h(method, args, [promise](MethodResult r) mutable { promise.setValue(std::move(r)); });
    } catch (const std::exception& e) {
      promise.setValue(MethodResult::error("exception", e.what()));
    }
    return future;
  }

  std::string _name;
  Handler _pluginHandler;
  Handler _clientHandler;
};

}  // namespace toolkit
