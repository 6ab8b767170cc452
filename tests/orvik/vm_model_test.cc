/*
 * Checks how the models turn JSON into typed values and back. The VmModel tests build their input
 * with desktop(), pass it through fromJson() and look at the fields, at the values derived from
 * the pool and at what toJson() writes. Wrongly typed input must raise TypeError, while an
 * optional value that is absent or null must come out empty.
 */
#include <gtest/gtest.h>
#include <orvik/models/vm_model.h>

using namespace orvik;

namespace {

// Builds the smallest object that VmModel accepts, then copies extra over it key by key. A key
// already there is replaced and a new one is added, so a case states only what differs.
Json desktop(Json extra = Json::object()) {
  Json j = {{"vmid", "101"}, {"vmname", "win10"}, {"status", "running"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

TEST(VmModel, ReadsWithOptionalKeysAbsent) {
  auto m = VmModel::fromJson(desktop());
  EXPECT_EQ(m.vmid, "101");
  EXPECT_FALSE(m.ip);
  EXPECT_FALSE(m.rdpport);
  EXPECT_FALSE(m.metadata);
  EXPECT_TRUE(m.poolInfo.is_null());
  EXPECT_FALSE(m.connectType());
  EXPECT_FALSE(m.supportRollback());
}

TEST(VmModel, StrictTypes) {
  struct Case {
    const char* name;
    Json json;
    bool ok;
  };
  // Absent and null differ from wrongly typed: a null ip is accepted, but the number 10 is not.
  // One bad element, such as the 1 after "rdp", rejects the whole list.
  const Case cases[] = {
      {"numeric vmid", Json{{"vmid", 101}, {"vmname", "a"}, {"status", "s"}}, false},
      {"missing status", Json{{"vmid", "1"}, {"vmname", "a"}}, false},
      {"rdpport with a fraction", desktop({{"rdpport", 3389.7}}), true},
      {"rdpport as text", desktop({{"rdpport", "3389"}}), false},
      {"ip null", desktop({{"ip", nullptr}}), true},
      {"ip as number", desktop({{"ip", 10}}), false},
      {"connectionTypes with a number", desktop({{"connectionTypes", Json::array({"rdp", 1})}}), false},
      {"connectionTypes as text", desktop({{"connectionTypes", "rdp"}}), false},
      {"metadata as list", desktop({{"metadata", Json::array()}}), false},
      {"pool of any type", desktop({{"pool", 5}}), true},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(VmModel::fromJson(c.json)) << c.name;
    else
      EXPECT_THROW(VmModel::fromJson(c.json), TypeError) << c.name;
  }
  // The fraction is cut off, not rounded: 3389.7 gives 3389, where rounding would give 3390.
  EXPECT_EQ(*VmModel::fromJson(desktop({{"rdpport", 3389.7}})).rdpport, 3389);
}

TEST(VmModel, DerivedPoolValues) {
  struct Case {
    Json pool;
    bool rollback;
  };
  // The flag may sit in a nested "pool" object or beside it. In the third case the nested value is
  // null, so the outer true decides. Text counts as true for "TRUE" and "1" but not for "yes", the
  // number 1 counts but 2 does not, and a pool that is no object gives false instead of an error.
  const Case cases[] = {
      {Json{{"pool", {{"rollback", "TRUE"}}}}, true},
      {Json{{"pool", {{"rollback", 2}}}}, false},
      {Json{{"pool", {{"rollback", nullptr}}}, {"rollback", true}}, true},
      {Json{{"rollback", "yes"}}, false},
      {Json{{"rollback", "1"}}, true},
      {Json{{"rollback", 1}}, true},
      {Json("a text pool"), false},
      {Json::array({1}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VmModel::fromJson(desktop({{"pool", c.pool}})).supportRollback(), c.rollback) << c.pool.dump();

  auto m = VmModel::fromJson(desktop({{"pool", {{"connecttype", "spice"}, {"poolname", "Lab"}}}}));
  EXPECT_EQ(*m.connectType(), "spice");
  EXPECT_EQ(*m.pool(), "Lab");
  EXPECT_FALSE(VmModel::fromJson(desktop({{"pool", Json::array()}})).connectType());
  EXPECT_THROW(VmModel::fromJson(desktop({{"pool", {{"connecttype", 3}}}})).connectType(), TypeError);
}

TEST(VmModel, WritesEveryKeyInOrder) {
  auto j = VmModel::fromJson(desktop({{"ip", "10.0.0.2"}})).toJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Keys without a value are written too. The order is not alphabetical, so the JSON object must
  // keep insertion order; sorted keys would begin with "backend".
  EXPECT_EQ(keys, (std::vector<std::string>{"vmid", "vmname", "status", "pool", "ip", "ostype", "rdpport", "backend",
                                            "template", "connectionTypes", "vmtype", "metadata"}));
  EXPECT_EQ(j["ip"], "10.0.0.2");
  EXPECT_TRUE(j["rdpport"].is_null());
  // Reading the written nulls back must equal leaving the keys out, or the second toJson() would
  // differ.
  EXPECT_EQ(VmModel::fromJson(j).toJson(), j);
}

TEST(LoginResponse, StrictReads) {
  auto ok = LoginResponse::fromJson(
      Json{{"success", true}, {"data", {{"accessToken", "t"}, {"user", {{"id", "1"}, {"username", "u"}}}}}});
  // Stops the test here if data is empty, since the next lines dereference it.
  ASSERT_TRUE(ok.data);
  EXPECT_EQ(ok.data->user->username, "u");
  EXPECT_FALSE(ok.data->version);
  EXPECT_FALSE(LoginResponse::fromJson(Json{{"success", false}, {"data", nullptr}}).data);
  EXPECT_THROW(LoginResponse::fromJson(Json{{"success", true}, {"data", {{"user", nullptr}}}}), TypeError);
  // Unlike the pool's rollback flag, success must be a real boolean: neither 1 nor "true" is
  // converted.
  EXPECT_THROW(LoginResponse::fromJson(Json{{"success", 1}}), TypeError);
  EXPECT_THROW(LoginResponse::fromJson(Json{{"success", "true"}}), TypeError);
  EXPECT_THROW(DomainModel::fromJson(Json{{"domain", 1}}), TypeError);
}

}  // namespace
