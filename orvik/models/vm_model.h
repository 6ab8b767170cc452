#pragma once
// The records built from the management server's answers. Readers are
// strict: a required key must hold exactly its JSON type, an optional key may
// be missing or null; nothing is converted. A failed read throws TypeError.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik {

using Json = nlohmann::ordered_json;

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VmModel {
  std::string vmid;
  std::string vmname;
  std::string status;
  Json poolInfo;  // "pool", stored unchanged (null when absent)
  std::optional<std::string> ip;
  std::optional<std::string> ostype;
  std::optional<int64_t> rdpport;
  std::optional<std::string> backend;
  std::optional<int64_t> templateId;  // "template"
  std::optional<std::vector<std::string>> connectionTypes;
  std::optional<std::string> vmtype;
  std::optional<Json> metadata;  // an object

  static VmModel fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const VmModel&) const = default;

  // From the pool object: its connection kind and its name.
  std::optional<std::string> connectType() const;
  std::optional<std::string> pool() const;
  // Whether snapshots of this desktop may be restored.
  bool supportRollback() const;
};

struct UserModel {
  std::string id;
  std::string username;
  std::optional<std::string> nickname;
  std::optional<std::string> email;
  std::optional<std::string> domain;

  static UserModel fromJson(const Json& json);
  Json toJson() const;
};

struct LoginData {
  std::string accessToken;
  std::optional<UserModel> user;
  std::optional<std::string> version;

  static LoginData fromJson(const Json& json);
  Json toJson() const;
};

struct LoginResponse {
  bool success = false;
  std::optional<std::string> message;
  std::optional<LoginData> data;

  static LoginResponse fromJson(const Json& json);
  Json toJson() const;
};

struct DomainModel {
  std::string domain;

  static DomainModel fromJson(const Json& json);
  Json toJson() const;
};

}  // namespace orvik
