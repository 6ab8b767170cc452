/*
 * Turns the management server's JSON into records and back. Each reader first checks that it was
 * given an object, then pulls its keys through the small typed helpers, which throw TypeError with
 * the key's name at the first mismatch, so a caller gets a whole record or none. Nested records
 * are read by their own readers, from the sign-in answer down to the user. The desktop's pool is
 * the exception: it is kept as raw JSON and interpreted only when an accessor asks for it.
 */
#include "orvik/models/vm_model.h"

#include <algorithm>
#include <cmath>

namespace orvik {
namespace {

// Names the type for error messages; the default covers signed, unsigned and floating numbers
// alike.
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
    default: return "number";
  }
}

// A null got means that the key was missing. A numeric "vmid" yields: Type error: "vmid" must be a
// string, got number. Since this never returns, callers may use the value right after their check.
[[noreturn]] void fail(const std::string& key, const char* expected, const Json* got) {
  throw TypeError("Type error: \"" + key + "\" must be " + expected + ", got " + (got ? typeName(*got) : "nothing"));
}

const Json& object(const Json& json, const char* what) {
  if (!json.is_object()) throw TypeError(std::string("Type error: ") + what + " must be an object, got " + typeName(json));
  return json;
}

// The pointer leads into json and is valid only while that lives unchanged. A key holding null
// gives a pointer to a null value, not nullptr, so callers must test for both. On a value that is
// not an object the result is nullptr.
const Json* find(const Json& json, const std::string& key) {
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

std::string requiredText(const Json& json, const std::string& key) {
  const Json* v = find(json, key);
  if (!v || !v->is_string()) fail(key, "a string", v);
  return v->get<std::string>();
}

bool requiredBool(const Json& json, const std::string& key) {
  const Json* v = find(json, key);
  if (!v || !v->is_boolean()) fail(key, "a bool", v);
  return v->get<bool>();
}

std::optional<std::string> optionalText(const Json& json, const std::string& key) {
  const Json* v = find(json, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, "a string or null", v);
  return v->get<std::string>();
}

// Whole numbers are taken as they are; fractions are cut toward zero, so 3389.9 becomes 3389 and
// -1.5 becomes -1. Numbers written as text are refused.
std::optional<int64_t> optionalInteger(const Json& json, const std::string& key) {
  const Json* v = find(json, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour.
    if (!std::isfinite(d)) fail(key, "a finite number", v);
    return static_cast<int64_t>(std::trunc(d));
  }
  fail(key, "a number or null", v);
}

Json orNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json orNull(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// A pool value that must be a text or null when present.
std::optional<std::string> poolText(const Json& pool, const char* key) {
  // fromJson() accepts a pool of any type, so one that is not an object reads as "no value" here.
  // Inside an object, a wrongly typed key still throws, at the accessor's call and not at parsing.
  if (!pool.is_object()) return std::nullopt;
  return optionalText(pool, key);
}

// The one rollback rule: bool as is, integer 1, text "true" (any case) or "1".
std::optional<bool> judgeRollback(const Json* r) {
  // An empty result means "no verdict" and lets supportRollback() look elsewhere; false is a
  // verdict and ends the search.
  if (!r) return std::nullopt;
  if (r->is_boolean()) return r->get<bool>();
  // Only 1 counts: 0 and 2 are both a firm false.
  if (r->is_number_integer()) return r->get<int64_t>() == 1;
  if (r->is_string()) {
    std::string s = r->get<std::string>();
    std::string lower = s;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // "TRUE" and "1" give true; other text, such as "yes", gives a firm false.
    return lower == "true" || s == "1";
  }
  // Null, fractional numbers, lists and objects give no verdict.
  return std::nullopt;
}

}  // namespace

VmModel VmModel::fromJson(const Json& in) {
  const Json& json = object(in, "a desktop");
  VmModel m;
  m.vmid = requiredText(json, "vmid");
  m.vmname = requiredText(json, "vmname");
  m.status = requiredText(json, "status");
  // Taken without a type check; when the key is absent the field keeps its default, JSON null.
  if (const Json* p = find(json, "pool")) m.poolInfo = *p;
  m.ip = optionalText(json, "ip");
  m.ostype = optionalText(json, "ostype");
  m.rdpport = optionalInteger(json, "rdpport");
  m.backend = optionalText(json, "backend");
  m.templateId = optionalInteger(json, "template");
  // Missing and null both leave the field empty, while an empty list is kept as an empty list. One
  // entry that is not a string rejects the whole desktop.
  if (const Json* types = find(json, "connectionTypes"); types && !types->is_null()) {
    if (!types->is_array()) fail("connectionTypes", "a list of strings", types);
    std::vector<std::string> list;
    for (const auto& t : *types) {
      if (!t.is_string()) fail("connectionTypes[]", "a string", &t);
      list.push_back(t.get<std::string>());
    }
    m.connectionTypes = std::move(list);
  }
  m.vmtype = optionalText(json, "vmtype");
  if (const Json* meta = find(json, "metadata"); meta && !meta->is_null()) {
    if (!meta->is_object()) fail("metadata", "an object", meta);
    m.metadata = *meta;
  }
  return m;
}

// Writes every key, with null for an empty field. The readers treat null as missing for optional
// keys, so the output can be read back by fromJson(). The ordered JSON type keeps the keys in this
// sequence.
Json VmModel::toJson() const {
  Json j = Json::object();
  j["vmid"] = vmid;
  j["vmname"] = vmname;
  j["status"] = status;
  j["pool"] = poolInfo;
  j["ip"] = orNull(ip);
  j["ostype"] = orNull(ostype);
  j["rdpport"] = orNull(rdpport);
  j["backend"] = orNull(backend);
  j["template"] = orNull(templateId);
  j["connectionTypes"] = connectionTypes ? Json(*connectionTypes) : Json(nullptr);
  j["vmtype"] = orNull(vmtype);
  j["metadata"] = metadata ? *metadata : Json(nullptr);
  return j;
}

std::optional<std::string> VmModel::connectType() const { return poolText(poolInfo, "connecttype"); }
std::optional<std::string> VmModel::pool() const { return poolText(poolInfo, "poolname"); }

// A verdict in the nested "pool" object goes before the outer one: {"rollback": true, "pool":
// {"rollback": 0}} gives false. If the inner value is missing or gives no verdict, the outer one
// decides, and without either the answer is false.
bool VmModel::supportRollback() const {
  if (poolInfo.is_object()) {
    if (const Json* inner = find(poolInfo, "pool"); inner && inner->is_object()) {
      if (auto r = judgeRollback(find(*inner, "rollback"))) return *r;
    }
  } else {
    return false;
  }
  return judgeRollback(find(poolInfo, "rollback")).value_or(false);
}

UserModel UserModel::fromJson(const Json& in) {
  const Json& json = object(in, "a user");
  UserModel u;
  u.id = requiredText(json, "id");
  u.username = requiredText(json, "username");
  u.nickname = optionalText(json, "nickname");
  u.email = optionalText(json, "email");
  u.domain = optionalText(json, "domain");
  return u;
}

Json UserModel::toJson() const {
  return Json{{"id", id},
              {"username", username},
              {"nickname", orNull(nickname)},
              {"email", orNull(email)},
              {"domain", orNull(domain)}};
}

LoginData LoginData::fromJson(const Json& in) {
  const Json& json = object(in, "login data");
  LoginData d;
  d.accessToken = requiredText(json, "accessToken");
  // A user that is present but malformed throws and fails the login data as a whole.
  if (const Json* user = find(json, "user"); user && !user->is_null()) d.user = UserModel::fromJson(*user);
  d.version = optionalText(json, "version");
  return d;
}

Json LoginData::toJson() const {
  return Json{{"accessToken", accessToken}, {"user", user ? user->toJson() : Json(nullptr)}, {"version", orNull(version)}};
}

// Only "success" is required. Message and data are read whatever its value, so callers must check
// both success and data before using the token.
LoginResponse LoginResponse::fromJson(const Json& in) {
  const Json& json = object(in, "a sign-in answer");
  LoginResponse r;
  r.success = requiredBool(json, "success");
  r.message = optionalText(json, "message");
  if (const Json* data = find(json, "data"); data && !data->is_null()) r.data = LoginData::fromJson(*data);
  return r;
}

Json LoginResponse::toJson() const {
  return Json{{"success", success}, {"message", orNull(message)}, {"data", data ? data->toJson() : Json(nullptr)}};
}

DomainModel DomainModel::fromJson(const Json& in) {
  const Json& json = object(in, "a domain");
  return DomainModel{requiredText(json, "domain")};
}

Json DomainModel::toJson() const { return Json{{"domain", domain}}; }

}  // namespace orvik
