// The JSON API over real HTTP, with the real hub on a private broker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/version.h"
#include "service.h"
#include "support/broker.h"
#include "support/wait.h"
#include "web/gzip.h"

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;

// Collects member names in the order the parsed object holds them. Expected lists such as broker,
// clientId, username, prefix are not alphabetical, so comparing with this vector pins the order of
// the answer's members as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Compared as a whole, charset included. JSON answers, the 400 bodies and the raw controller
// configuration are all held to this one value.
constexpr char kJson[] = "application/json; charset=utf-8";

// A scenario whose first block, started by hand, hands the message to a second that logs it.
std::string relay_scenario(const std::string& id, bool enabled) {
  // An empty id asks the service to assign one. The name carries <, & and > so that a save can
  // show how markup is escaped. Block "b" has no props, so its journal entry is the bare payload,
  // which is the text wait_for_log is given. In the nested braces, a list of pairs that each start
  // with a string becomes an object and other lists become arrays.
  Json s = {{"id", id},
            {"name", "Проверка <&>"},
            {"enabled", enabled},
            {"nodes",
             {{{"id", "a"}, {"type", "manual"}, {"x", 10}, {"y", 20}},
              {{"id", "b"}, {"type", "debug"}, {"x", 200}, {"y", 20}}}},
            {"wires", {{{"id", "w1"}, {"from", {{"node", "a"}, {"port", 0}}}, {"to", {{"node", "b"}, {"port", 0}}}}}}};
  return s.dump();
}

// Fixture that runs a real service over HTTP for each test. The broker is started once and shared
// by the suite, while the data folder and the service belong to a single test, so scenarios and
// history saved by one test are not there for the next. Tests talk to the service through svc()
// and look at its store on disk through scenarios_file().
class Api : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The pointer is static because GoogleTest builds
  // a new fixture object for each test, and the broker has to outlive them all.
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  // The service starts on this test's own folder. A test may also replace service_ itself to act
  // out a restart, since dir_ and broker_ stay as they are.
  void SetUp() override { service_ = std::make_unique<Service>(broker_->address(), dir_.path()); }
  // Stops the service while its data folder and the broker still exist: dir_ goes with the fixture
  // object afterwards, and the broker after the last test.
  void TearDown() override { service_.reset(); }

  Service& svc() { return *service_; }
  // The store's file inside the service's data folder. BadBodies compares its bytes and the layout
  // test its inode and time, so this path has to follow the place where the service saves.
  std::string scenarios_file() const { return join_path(dir_.path(), "data/scenarios.json"); }

  // Polls the journal (bounded) for an entry with the text.
  bool wait_for_log(const std::string& text) {
    // Each poll fetches the whole bootstrap and compares entry texts for equality, so a longer
    // entry that merely contains the text does not count. An entry without a text reads as empty.
    return wait_until(
        [&] {
          const Json logs = svc().get("/api/bootstrap").json()["logs"];
          // The journal is null, not an empty array, until something has been logged; that means
          // "not yet" and polling goes on.
          if (!logs.is_array()) return false;
          for (const auto& e : logs) {
            if (e.value("text", "") == text) return true;
          }
          return false;
        },
        10s);
  }

  static Broker* broker_;
  ScratchDir dir_;
  // Declared after dir_, so even without TearDown it would be destroyed first, while the folder is
  // still there.
  std::unique_ptr<Service> service_;
};

Broker* Api::broker_ = nullptr;

// The state of a fresh service: no controller configuration received, nothing saved, nothing
// logged. The test does not wait for the broker connection, so it checks that status has a
// "connected" member and leaves its value open.
TEST_F(Api, BootstrapBeforeAnyConfiguration) {
  const Reply r = svc().get("/api/bootstrap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), kJson);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  const Json j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"catalog", "location", "logs", "scenarios", "settings", "specs",
                                                  "status", "telegram", "values", "vars", "version"}));
  // Lists with nothing in them yet are null here, as are the journal and the Telegram chats, while
  // vars is an empty array. The editor receives exactly these shapes, so the two kinds of "empty"
  // are checked apart.
  EXPECT_TRUE(j["catalog"]["devices"].is_null()) << j["catalog"];
  EXPECT_TRUE(j["catalog"]["controllers"].is_null()) << j["catalog"];
  EXPECT_TRUE(j["logs"].is_null()) << j["logs"];
  EXPECT_EQ(keys_of(j["settings"]), (std::vector<std::string>{"broker", "clientId", "username", "prefix"}));
  EXPECT_EQ(j["telegram"], Json::parse(R"({"chats":null,"hasToken":false})"));
  EXPECT_EQ(j["vars"], Json::array());
  EXPECT_EQ(j["version"], kVersion);
  EXPECT_TRUE(j["status"].contains("connected"));
  ASSERT_TRUE(j["specs"].is_array());
  // A lower bound, so that adding block types does not break the test.
  EXPECT_GT(j["specs"].size(), 5u);
  // The service's settings hold a broker password; its text must not turn up anywhere in the
  // answer, whatever the member.
  EXPECT_EQ(r.body.find("broker-secret"), std::string::npos);
}

// Saves a good scenario and then one with an unknown block type. Both must be stored and readable
// by id; the second differs only in what its "errors" list holds.
TEST_F(Api, SaveGivesAnIdAndListsCompileErrors) {
  Reply r = svc().post("/api/scenarios", relay_scenario("", true));
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"errors", "scenario"}));
  // A scenario that compiles gives null here, one that does not gives an array with an entry per
  // problem.
  EXPECT_TRUE(j["errors"].is_null());
  const std::string id = j["scenario"]["id"];
  ASSERT_FALSE(id.empty());
  // Markup characters travel escaped.
  EXPECT_NE(r.body.find("\\u003c\\u0026\\u003e"), std::string::npos) << r.body;

  // The scenario returned by the save and the one read back must be equal, so a client can go on
  // working from the save's answer without fetching it again.
  const Reply got = svc().get("/api/scenarios/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json(), j["scenario"]);

  // A block nobody knows: stored and answered 200, with the error listed.
  Json broken = Json::parse(relay_scenario("", true));
  broken["nodes"][1]["type"] = "no_such_block";
  r = svc().post("/api/scenarios", broken.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.json();
  ASSERT_TRUE(j["errors"].is_array()) << r.body;
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0]["scenarioId"], j["scenario"]["id"]) << r.body;
  EXPECT_EQ(svc().get("/api/scenarios/" + std::string(j["scenario"]["id"])).status, 200);

  // Two entries show that the scenario with the error was stored too; the first saved stays first.
  const Json list = svc().get("/api/scenarios").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);

  r = svc().get("/api/scenarios/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"сценарий не найден"})"));
}

// Sends malformed bodies to several routes and expects 400 with a lone "error" member each time,
// then checks that the stored file has not changed by a byte.
TEST_F(Api, BadBodies) {
  // "keep" has to exist: the layout cases name it, and for an unknown scenario that route answers
  // 404, which would hide how it judges the body.
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("keep", false)).status, 200);
  const std::string stored = read_file(scenarios_file()).value();
  // An empty prefix leaves the wording open and checks just the status and the shape. The cases
  // cover cut-off JSON, wrong types, and numbers such as 1e999 and -1e400, which are valid JSON
  // text but lie beyond the range of a double (about 1.8e308) and must be refused.
  const struct {
    const char* target;
    std::string body;
    std::string prefix;  // of the error text
  } cases[] = {
      {"/api/scenarios", "{", "не удалось разобрать сценарий: "},
      {"/api/scenarios", "", "не удалось разобрать сценарий: EOF"},
      {"/api/scenarios", R"({"nodes": 5})", "не удалось разобрать сценарий: "},
      {"/api/import", "это не JSON", "файл не похож на набор сценариев: "},
      {"/api/import", R"({"scenarios": {}})", "файл не похож на набор сценариев: "},
      {"/api/scenarios/keep/layout", "", "EOF"},
      {"/api/scenarios/keep/layout", "[1,2]", "ожидался объект"},
      {"/api/scenarios/keep/layout", R"({"positions": [{"id": 1}]})", ""},
      {"/api/settings", R"({"broker": 5})", ""},
      {"/api/publish", "{\"deviceId\": ", ""},
      {"/api/scenarios", R"({"name": "n", "x": 1e999})", "не удалось разобрать сценарий: "},
      {"/api/publish", R"({"deviceId": "relay_1", "value": -1e400})", ""},
      {"/api/publish", R"({"deviceId": "relay_1", "retain": "yes"})", ""},
  };
  for (const auto& c : cases) {
    const Reply r = svc().post(c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body << " -> " << r.body;
    EXPECT_EQ(r.header("content-type"), kJson);
    const Json j = r.json();
    EXPECT_EQ(keys_of(j), std::vector<std::string>{"error"}) << r.body;
    const std::string text = j.value("error", "");
    // Searching backwards from position 0 can match at the start only, so the result is 0 exactly
    // when the text begins with the prefix. An empty prefix matches any text.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.target << " " << c.body << " -> " << text;
    // Prefixes that end in a colon and a space introduce a reason, so something must follow them.
    // "EOF" and the other complete texts are exempt.
    if (c.prefix.ends_with(": ")) {
      EXPECT_GT(text.size(), c.prefix.size()) << "a bare prefix says nothing";
    }
  }
  // Nothing of that reached the store.
  EXPECT_EQ(read_file(scenarios_file()).value(), stored);
}

// "off" is stored but disabled and "unknown" was never saved; both get the same 409, since neither
// has a running instance to start.
TEST_F(Api, TriggerRunsOnlyRunningScenarios) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("off", false)).status, 200);
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("on", true)).status, 200);
  for (const char* id : {"off", "unknown"}) {
    const Reply r = svc().post(std::string("/api/scenarios/") + id + "/trigger", R"({"nodeId":"a"})");
    EXPECT_EQ(r.status, 409) << id;
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"сценарий не запущен — включите его и сохраните"})"));
  }
  // A broken body is no error; the payload defaults to "True".
  Reply r = svc().post("/api/scenarios/on/trigger", "{\"nodeId\": \"a\", ");
  EXPECT_EQ(r.status, 200) << r.body;
  // This start is expected to be run 1 although the broken body before it was also answered 200:
  // that request gave no usable block id, so it took no run number.
  r = http_request(svc().port(), "POST", "/api/scenarios/on/trigger", R"({"nodeId":"a","payload":"сигнал"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The run it started, the first of the scenario.
  EXPECT_EQ(r.json(), Json::parse(R"({"ok":true,"run":1})"));
  EXPECT_TRUE(wait_for_log("сигнал"));
}

// Follows a manual start from the id in its answer to the run list and on to the run's own steps.
TEST_F(Api, TriggerOfATriggerBlockGivesItsRunWhichIsListed) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("on", true)).status, 200);
  // Without a block id, or with one that is no trigger, the answer is a plain ok: no run is
  // started by hand, so there is no id to give.
  for (const std::string body : {"", R"({"nodeId":"b"})", R"({"nodeId":"zz"})"}) {
    const Reply r = http_request(svc().port(), "POST", "/api/scenarios/on/trigger", body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})")) << body;
  }
  const Reply started = svc().post("/api/scenarios/on/trigger", R"({"nodeId":"a","payload":"сигнал"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The id is taken from the answer instead of being assumed, because the requests above went to
  // the same scenario.
  const auto id = started.json()["run"].get<int>();
  ASSERT_TRUE(wait_for_log("сигнал"));
  Json list;
  // The run is finished and listed some time after the trigger was answered, hence the polling.
  // The list is assigned outside the lambda so that the checks below look at the very answer that
  // met the condition.
  ASSERT_TRUE(wait_until([&] {
    list = svc().get("/api/scenarios/on/runs").json();
    // Newest first: the start from "b" came before.
    return !list["runs"].empty() && list["runs"][0]["id"] == id && list["runs"][0]["outcome"] == "done";
  }, 10s));
  EXPECT_EQ(list["runs"][0]["byHand"], true);
  EXPECT_EQ(list["filtered"], Json::object());
  const Reply run = svc().get("/api/scenarios/on/runs/" + std::to_string(id));
  ASSERT_EQ(run.status, 200);
  // One step for the manual block and one for the block that logs.
  EXPECT_EQ(run.json()["steps"].size(), 2u);
  // Unknown scenarios and runs not kept are 404.
  for (const char* target : {"/api/scenarios/nope/runs", "/api/scenarios/nope/runs/1", "/api/scenarios/on/runs/99",
                             "/api/scenarios/on/runs/x", "/api/scenarios/on/runs/-1"}) {
    // Malformed run ids such as "x" and "-1" are 404 like absent ones. The history route differs:
    // there a malformed stamp is 400.
    const Reply r = svc().get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_FALSE(r.json().value("error", "").empty()) << target;
  }
}

TEST_F(Api, TriggerWithoutAPayloadSendsTrue) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("on", true)).status, 200);
  // The body is well formed and names the trigger, it just has no payload. The second block logs
  // what it receives, so the default shows up in the journal as the entry "True".
  Json body = {{"nodeId", "a"}};
  ASSERT_EQ(svc().post("/api/scenarios/on/trigger", body.dump()).status, 200);
  EXPECT_TRUE(wait_for_log("True"));
}

TEST_F(Api, LayoutMovesBlocksWithoutNeedlessWrites) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s1", false)).status, 200);
  // Inode and modification time in nanoseconds together reveal both ways of writing: a file put in
  // place of the old one has another inode, and one written in place has a later time.
  const auto stat_of = [this] {
    struct stat st {};
    ::stat(scenarios_file().c_str(), &st);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
  };
  const auto before = stat_of();
  // Block "a" is sent at the coordinates it already has, and "zz" is not in the scenario. Neither
  // counts as a change, and the unknown id is no error.
  const Json current = {{"positions", {{{"id", "a"}, {"x", 10}, {"y", 20}}, {{"id", "zz"}, {"x", 1}, {"y", 1}}}}};
  Reply r = svc().post("/api/scenarios/s1/layout", current.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(stat_of(), before) << "the file was rewritten for positions that did not change";

  // Only "b" is listed, so "a" must keep its place. The fractional and the negative coordinate
  // must come back exactly, not rounded or clamped.
  const Json moved = {{"positions", {{{"id", "b"}, {"x", 300.5}, {"y", -4}}}}};
  ASSERT_EQ(svc().post("/api/scenarios/s1/layout", moved.dump()).status, 200);
  const Json s = svc().get("/api/scenarios/s1").json();
  EXPECT_EQ(s["nodes"][1]["x"], 300.5);
  EXPECT_EQ(s["nodes"][1]["y"], -4);
  EXPECT_EQ(s["nodes"][0]["x"], 10);

  r = svc().post("/api/scenarios/nobody/layout", current.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"сценарий не найден"})"));
}

TEST_F(Api, DeleteOfAnUnknownIdIsOk) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s1", false)).status, 200);
  // Deleting something absent succeeds, so a client may repeat a delete without treating the
  // second answer as a failure.
  Reply r = http_request(svc().port(), "DELETE", "/api/scenarios/never-was");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})"));
  r = http_request(svc().port(), "DELETE", "/api/scenarios/s1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(svc().get("/api/scenarios/s1").status, 404);
  // The size is 0 for an empty array and for null alike, so this does not fix which of the two an
  // empty store gives.
  EXPECT_EQ(svc().get("/api/scenarios").json().size(), 0u);
}

// Saves the settings form with the password left empty, which means "keep the stored one", and
// checks that the password appears in no answer.
TEST_F(Api, SettingsKeepThePasswordAndNeverShowIt) {
  ASSERT_TRUE(svc().wait_connected());
  const std::string broker = "127.0.0.1:" + std::to_string(broker_->port());
  const Json form = {{"broker", broker}, {"clientId", "другой"}, {"username", ""}, {"password", ""}, {"prefix", "demo"}};
  const Reply r = svc().post("/api/settings", form.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "settings"}));
  EXPECT_EQ(j["settings"], Json::parse(R"({"broker":"tcp://)" + broker +
                                       R"(","clientId":"другой","username":"","prefix":"demo"})"));
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  // The stored password survived the empty one.
  EXPECT_NE(read_file(svc().settings_path()).value_or("").find("broker-secret"), std::string::npos);
  // The new client id must be in the next bootstrap without a restart, again without the password.
  const Reply boot = svc().get("/api/bootstrap");
  EXPECT_EQ(boot.body.find("broker-secret"), std::string::npos);
  EXPECT_EQ(boot.json()["settings"]["clientId"], "другой");
}

TEST_F(Api, ExportThenImportItsBody) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s1", false)).status, 200);
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s2", true)).status, 200);
  const Reply exported = svc().get("/api/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-disposition"), "attachment; filename=\"zorv-scenarios.json\"");
  EXPECT_EQ(exported.json()["version"], 1);
  // With s1 gone the import meets both situations: one id that is still stored and one that is
  // not.
  ASSERT_EQ(http_request(svc().port(), "DELETE", "/api/scenarios/s1").status, 200);

  const Reply r = svc().post("/api/import", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  // s2 is replaced by itself, s1 comes back as an added one.
  EXPECT_EQ(r.json(), Json::parse(R"({"added":1,"count":2,"ok":true,"removed":0,"replaced":1})"));
  // Compared as bytes too: the order of the members, no spaces, and the newline that ends the
  // answer.
  EXPECT_EQ(r.body, "{\"added\":1,\"count\":2,\"ok\":true,\"removed\":0,\"replaced\":1}\n");
  const Json list = svc().get("/api/scenarios").json();
  ASSERT_EQ(list.size(), 2u);
  // s1 comes back in first place, because the set takes the order of the imported file. s2 was
  // exported enabled, so it must be running again after the import.
  EXPECT_EQ(list[0]["id"], "s1");
  EXPECT_EQ(list[1]["running"], true);
}

// A scenario whose one block's props nest so that the whole scenario is `levels` deep.
Json scenario_of_depth(const std::string& id, int levels) {
  // The scenario, the nodes array and the node are three levels and the innermost empty props
  // object is a fourth, so levels - 4 wrappers are added. For 62 the loop runs 58 times: 59 nested
  // objects plus 3 make 62.
  Json props = Json::object();
  for (int i = 1; i < levels - 3; ++i) props = Json{{"a", props}};  // scenario, nodes, node, props
  return Json{{"id", id}, {"name", "глубокий"}, {"nodes", {{{"id", "n"}, {"type", "debug"}, {"props", props}}}}};
}

// Tests both sides of the nesting limit: 62 levels are accepted, 63 refused. What was accepted
// must also survive a restart and an export with import, where the bundle object and its
// "scenarios" array put two more levels around it, 64 in all.
TEST_F(Api, WhatASaveAcceptsReadsBackAfterARestartAndRoundTrips) {
  Reply r = svc().post("/api/scenarios", scenario_of_depth("deep", 62).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  r = svc().post("/api/scenarios", scenario_of_depth("deeper", 63).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), Json::parse(
                          R"({"error":"не удалось разобрать сценарий: сценарий вложен слишком глубоко: больше 62 уровней"})"));

  // The old service is destroyed first on its own line. A plain assignment would construct the new
  // one before releasing the old, and two services would be open on the same folder.
  service_.reset();
  service_ = std::make_unique<Service>(broker_->address(), dir_.path());
  r = svc().get("/api/scenarios/deep");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["nodes"][0]["props"], scenario_of_depth("deep", 62)["nodes"][0]["props"]);
  EXPECT_EQ(svc().get("/api/scenarios/deeper").status, 404);

  const Reply exported = svc().get("/api/export");
  r = svc().post("/api/import", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(svc().get("/api/scenarios/deep").json()["nodes"][0]["props"],
            scenario_of_depth("deep", 62)["nodes"][0]["props"]);
}

TEST_F(Api, ImportArchivesWhatItReplacesOrRemovesAndCanMerge) {
  // The name is what tells versions of one scenario apart in this test, so each save or import
  // gives it a new one.
  const auto named = [](const std::string& id, const std::string& name) {
    Json s = Json::parse(relay_scenario(id, false));
    s["name"] = name;
    return s;
  };
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : svc().get("/api/scenarios").json()) out.push_back(s["name"]);
    return out;
  };
  // Names of the archived versions of one scenario, in the order the route lists them, newest
  // first.
  const auto history_names = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& v : svc().get("/api/scenarios/" + id + "/history").json()) out.push_back(v["name"]);
    return out;
  };
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(svc().post("/api/scenarios", named(id, id).dump()).status, 200);

  // Merge: the file's scenarios are added or take the place of their id; the others stay.
  Json file = {{"version", 1}, {"scenarios", {named("b", "b2"), named("d", "d")}}};
  // Stored are a, b and c. The file's b takes the place of the stored b and d is added, so one is
  // replaced and one added; count is the number of scenarios in the file, not in the store.
  Reply r = svc().post("/api/import?mode=merge", file.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"added":1,"count":2,"ok":true,"removed":0,"replaced":1})"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b2", "c", "d"}));
  EXPECT_EQ(history_names("b"), std::vector<std::string>{"b"});
  EXPECT_TRUE(history_names("a").empty());

  // Replace (the route's meaning without a mode): the set becomes the file; everything replaced
  // or removed can be brought back from its history.
  file = {{"version", 1}, {"scenarios", {named("a", "a2")}}};
  // Stored are now a, b2, c and d. The file holds a alone, so a is replaced and the other three
  // are removed, each leaving its last version in the history.
  r = svc().post("/api/import", file.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"added":0,"count":1,"ok":true,"removed":3,"replaced":1})"));
  EXPECT_EQ(names(), std::vector<std::string>{"a2"});
  EXPECT_EQ(history_names("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(history_names("b"), (std::vector<std::string>{"b2", "b"}));
  EXPECT_EQ(history_names("c"), std::vector<std::string>{"c"});
  EXPECT_EQ(history_names("d"), std::vector<std::string>{"d"});

  // The removed ones are listed with their newest version, to be reopened from there.
  std::vector<std::string> removed;
  // Scenario "a" has a history as well but still exists, so it must be missing from this list.
  // Each entry's id and stamp together must open a version that can be read.
  for (const auto& e : svc().get("/api/history").json()) {
    removed.push_back(e["id"].get<std::string>() + ":" + e["name"].get<std::string>());
    EXPECT_EQ(svc().get("/api/scenarios/" + e["id"].get<std::string>() + "/history/" +
                        std::to_string(e["stamp"].get<long long>()))
                  .status,
              200);
  }
  // Sorted because the order in which removed scenarios are listed is not part of what is checked.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"b:b2", "c:c", "d:d"}));
}

// The counts follow the import's own rules for empty and repeated ids.
TEST_F(Api, ImportCountsWhatItReplacesAddsAndRemoves) {
  struct Case {
    std::string route;
    std::vector<std::string> ids;  // of the file, over a stored set of "a" and "b"
    int replaced, added, removed;
    std::size_t stored_after;
  };
  // Worked through for the first row: the first "a" replaces the stored one, the second "a" and
  // the empty id become new scenarios, and "b" is removed, which leaves 3. In the merge row "a" is
  // replaced once, the empty id and "x" are added, and "b" stays, which leaves 4.
  const std::vector<Case> cases = {
      {"/api/import", {"a", "a", ""}, 1, 2, 1, 3},  // the second "a" gets an id of its own
      {"/api/import?mode=merge", {"a", "a", "", "x", "x"}, 1, 2, 0, 4},  // a repeat takes its first's place
      {"/api/import", {}, 0, 0, 2, 0},
      {"/api/import?mode=merge", {}, 0, 0, 0, 2},
      {"/api/import?x=1&mode=merge", {"b", "y"}, 1, 1, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.ids.size()));
    Json start = {{"version", 1}, {"scenarios", Json::array()}};
    for (const char* id : {"a", "b"}) start["scenarios"].push_back(Json::parse(relay_scenario(id, false)));
    // Importing without a mode replaces the whole set, so each case starts from exactly "a" and
    // "b" whatever the one before it left behind.
    ASSERT_EQ(svc().post("/api/import", start.dump()).status, 200);
    // Starting from an explicit empty array keeps "scenarios" a list in the rows that have no ids.
    Json file = {{"version", 1}, {"scenarios", Json::array()}};
    for (const auto& id : c.ids) file["scenarios"].push_back(Json::parse(relay_scenario(id, false)));
    const Reply r = svc().post(c.route, file.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["replaced"], c.replaced);
    EXPECT_EQ(j["added"], c.added);
    EXPECT_EQ(j["removed"], c.removed);
    EXPECT_EQ(svc().get("/api/scenarios").json().size(), c.stored_after);
  }
}

TEST_F(Api, ASaveFromAnOutdatedVersionIsRefused) {
  Reply r = svc().post("/api/scenarios", relay_scenario("s1", false));
  ASSERT_EQ(r.status, 200);
  // The time of the last save doubles as the version: a client sends it back in quotes in
  // If-Match, and the save goes through while it still equals the stored one.
  const long long first = r.json()["scenario"]["updatedAt"];
  // An empty if_match sends no header at all, which is a different request from one with an empty
  // value.
  const auto save = [&](const std::string& name, const std::string& if_match) {
    Json s = Json::parse(relay_scenario("s1", false));
    s["name"] = name;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!if_match.empty()) headers.emplace_back("If-Match", if_match);
    return http_request(svc().port(), "POST", "/api/scenarios", s.dump(), headers);
  };
  // Window A saves from the version it opened; window B, still on that version, is refused.
  r = save("из окна A", "\"" + std::to_string(first) + "\"");
  ASSERT_EQ(r.status, 200) << r.body;
  // Uses the first version on purpose: the save from window A has given the scenario a newer one,
  // so the condition no longer holds.
  r = save("из окна B", "\"" + std::to_string(first) + "\"");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.json()["error"],
            "сценарий уже изменён в другом окне или другим пользователем — загрузите сохранённую версию или сохраните "
            "поверх неё");
  EXPECT_EQ(svc().get("/api/scenarios/s1").json()["name"], "из окна A");
  EXPECT_EQ(svc().get("/api/scenarios/s1/history").json().size(), 1u) << "nothing archived by the refused save";
  // A version that is not the stored one is refused in the same way, whether or not it ever
  // existed.
  EXPECT_EQ(save("новый", "\"1\"").status, 412);
  // Without the header a save is made as always.
  EXPECT_EQ(save("без условия", "").status, 200);
  EXPECT_EQ(svc().get("/api/scenarios/s1").json()["name"], "без условия");
}

TEST_F(Api, RawConfigurationByteForByte) {
  Reply r = svc().get("/api/config-raw");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"конфигурация контроллеров ещё не получена"})"));

  ASSERT_TRUE(svc().wait_connected());
  // Irregular spacing, a line break, markup characters and non-ASCII text: parsing and writing the
  // document anew would change it, so equality shows that the received bytes are handed out as
  // they came.
  const std::string document =
      "{ \"Version\": \"2.4\",\n  \"ZidodAzoControllerList\": [{\"Id\": \"ctl\", \"Name\": \"Щит <1>\",\n"
      "  \"RelayDeviceList\": [{\"Id\": \"relay_1\", \"Name\": \"Люстра\", \"Port\": 1}]}]}";
  mqtt_publish(broker_->port(), "demo/v1/client/configs/controllers", document);
  // The reply is assigned inside the condition, so after a timeout the checks below report the
  // last answer received.
  wait_until([&] { return (r = svc().get("/api/config-raw")).status == 200; }, 10s);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), kJson);
  EXPECT_EQ(r.body, document);
  // The catalogue follows (its event comes a moment after the raw bytes are kept).
  Json devices;
  wait_until([&] { return (devices = svc().get("/api/catalog").json()["devices"]).is_array(); }, 10s);
  ASSERT_TRUE(devices.is_array());
  EXPECT_EQ(devices[0]["id"], "relay_1");
}

// The answers are kept between requests; every change the hub reports must show in the next ones.
TEST_F(Api, BootstrapFollowsEveryChange) {
  ASSERT_TRUE(svc().wait_connected());
  // Gives an empty string while the device has no value yet and "?" for an entry without a raw
  // value, so a failed check tells the two apart.
  const auto value_of = [this](const std::string& device) {
    const Json values = svc().get("/api/bootstrap").json()["values"];
    for (const auto& v : values) {
      if (v.value("deviceId", "") == device) return v.value("raw", std::string("?"));
    }
    return std::string();
  };
  // The coded bootstrap is kept as well: asked twice in a row it is the plain one coded, and
  // after each change it is coded anew.
  const auto coded_matches_plain = [this](const std::string& step) {
    // The first round may have to code the bootstrap, the second can be served from the kept copy;
    // both must equal the plain answer. ASSERT leaves just this lambda when it fails, and the test
    // goes on with the next step.
    for (int i = 0; i < 2; ++i) {
      const Reply coded = http_request(svc().port(), "GET", "/api/bootstrap", "", {{"Accept-Encoding", "gzip"}});
      ASSERT_EQ(coded.header("content-encoding"), "gzip") << step;
      const auto decoded = web::gunzip(coded.body, 64 * 1024 * 1024);
      ASSERT_TRUE(decoded) << step;
      // Compared whole but reported short: a bootstrap is tens of kilobytes.
      EXPECT_TRUE(*decoded == svc().get("/api/bootstrap").body) << step;
    }
  };
  coded_matches_plain("start");
  for (const char* raw : {"1", "2", "3"}) {
    mqtt_publish(broker_->port(), "demo/v1/server/devices/lamp_1/State", raw);
    std::string seen;
    // Each value is awaited before the next is published, so every one of them must become visible
    // in turn; a kept answer that missed a change would still show the one before.
    wait_until([&] { return (seen = value_of("lamp_1")) == raw; }, 10s);
    EXPECT_EQ(seen, raw);
    // The value also lists the device among the extra ones of the catalogue.
    const Json extra = svc().get("/api/catalog").json()["extra"];
    ASSERT_TRUE(extra.is_array()) << extra;
    EXPECT_EQ(extra[0]["values"]["State"]["raw"], raw);
    coded_matches_plain(std::string("value ") + raw);
  }
  // Changes made through the API are read back at once, without polling: they must be visible as
  // soon as the POST has been answered.
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s1", false)).status, 200);
  EXPECT_EQ(svc().get("/api/bootstrap").json()["scenarios"].size(), 1u);
  coded_matches_plain("scenario saved");
  ASSERT_EQ(svc().post("/api/vars", R"({"name":"x","value":"1"})").status, 200);
  coded_matches_plain("variable set");
}

TEST_F(Api, EditorFilesAndRouterAnswers) {
  Reply r = svc().get("/js/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(r.body.empty());

  r = svc().get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_NE(r.body.find("<html"), std::string::npos);
  // HEAD must announce the length GET would send, here the size of the page just fetched, and send
  // no body.
  const Reply head = http_request(svc().port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(svc().get("/nothing-here").status, 404);
  EXPECT_EQ(svc().get("/api/nothing").status, 404);

  // A null allow marks a case that ends as 404 instead of 405. Elsewhere the Allow header is
  // compared whole: methods in alphabetical order, with HEAD listed wherever GET is.
  const struct {
    const char* method;
    const char* target;
    const char* allow;
  } refused[] = {
      {"DELETE", "/api/bootstrap", "GET, HEAD"},
      {"PUT", "/api/scenarios/abc", "DELETE, GET, HEAD"},
      {"GET", "/api/publish", nullptr},  // GET falls to the files
      {"PUT", "/api/settings/location", "GET, HEAD, POST"},  // GET is the editor files route
      {"POST", "/api/export", "GET, HEAD"},
  };
  for (const auto& c : refused) {
    r = http_request(svc().port(), c.method, c.target);
    if (c.allow == nullptr) {
      EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
      continue;
    }
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
    EXPECT_TRUE(r.json().contains("error"));
  }
}

// A client that takes gzip gets the same bytes coded; one that does not, or refuses it, gets
// them plain; both learn that the answer depends on the header.
TEST_F(Api, LargeTextAnswersGoGzipCodedToClientsThatTakeIt) {
  mqtt_publish(broker_->port(), "demo/v1/client/configs/controllers",
               R"({"ZidodAzoControllerList": [{"Id": "c", "RelayDeviceList": [{"Id": "relay_1"}, {"Id": "relay_2"}]}]})");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the configuration has reached the catalogue. The loop below fetches each target
  // several times and compares the bodies, so the data must have settled first. Reaching the
  // deadline fails nothing here; the later checks decide.
  while (svc().get("/api/catalog").body.find("relay_2") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (const char* target : {"/api/bootstrap", "/api/catalog", "/", "/js/app.js", "/style.css"}) {
    const Reply plain = svc().get(target);
    ASSERT_EQ(plain.status, 200) << target;
    EXPECT_EQ(plain.header("content-encoding"), "") << target;
    EXPECT_EQ(plain.header("vary"), "Accept-Encoding") << target;
    // A quality of 0 means "not acceptable", so finding the word gzip in the header is not enough
    // to send a coded answer.
    const Reply refused = http_request(svc().port(), "GET", target, "", {{"Accept-Encoding", "gzip;q=0, identity"}});
    EXPECT_EQ(refused.header("content-encoding"), "") << target;
    EXPECT_EQ(refused.body, plain.body) << target;

    const Reply coded = http_request(svc().port(), "GET", target, "", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(coded.status, 200) << target;
    EXPECT_EQ(coded.header("content-encoding"), "gzip") << target;
    EXPECT_EQ(coded.header("vary"), "Accept-Encoding") << target;
    EXPECT_EQ(coded.header("content-type"), plain.header("content-type")) << target;
    EXPECT_LT(coded.body.size(), plain.body.size()) << target;
    const auto decoded = web::gunzip(coded.body, 64 * 1024 * 1024);
    ASSERT_TRUE(decoded) << target;
    EXPECT_EQ(*decoded, plain.body) << target;

    // For HEAD the length is that of the coded body, not of the plain one, so coding the same
    // content again must give the same size.
    const Reply head = http_request(svc().port(), "HEAD", target, "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.header("content-encoding"), "gzip") << target;
    EXPECT_EQ(head.header("content-length"), std::to_string(coded.body.size())) << target;
  }
  // Short answers are not worth the frame.
  const Reply small = http_request(svc().port(), "GET", "/api/scenarios", "", {{"Accept-Encoding", "gzip"}});
  // With no coding to choose, the answer does not depend on the request header, and Vary is left
  // out too.
  EXPECT_EQ(small.header("content-encoding"), "");
  EXPECT_EQ(small.header("vary"), "");
}

TEST_F(Api, BodiesAbove16MiBAreRefused) {
  // 17 MiB of spaces. It is no valid JSON either, yet the answer must be 413 and not the 400 of a
  // parse error: the size is judged before the content.
  const std::string big(17u * 1024 * 1024, ' ');
  Reply r = http_request(svc().port(), "POST", "/api/scenarios", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"тело запроса больше 16 МиБ"})"));
  // The same through a client that asks before sending, as curl does with big bodies.
  r = http_request(svc().port(), "POST", "/api/import", big, {{"Expect", "100-continue"}});
  EXPECT_EQ(r.status, 413);
  // Just below the limit is read and judged on its content.
  std::string fits = "{\"scenarios\": []}";
  // Padded to 16 * 1024 * 1024 = 16777216 bytes. Spaces after a JSON document are allowed, so it
  // stays a valid, empty bundle, and all counts are 0 because the store was empty as well.
  fits.resize(16u * 1024 * 1024, ' ');
  r = http_request(svc().port(), "POST", "/api/import", fits);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"added":0,"count":0,"ok":true,"removed":0,"replaced":0})"));
}

TEST_F(Api, History) {
  ASSERT_EQ(svc().post("/api/scenarios", relay_scenario("s1", false)).status, 200);
  Reply r = svc().get("/api/scenarios/s1/history");
  ASSERT_EQ(r.status, 200);
  // A scenario saved once has no earlier version. The answer is an empty array, not null, and is
  // the same for an id that was never saved.
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(svc().get("/api/scenarios/never/history").body, "[]\n");

  // A second save under the same id moves the version it replaces to the history, so the entry
  // carries the first name, not the new one.
  Json second = Json::parse(relay_scenario("s1", false));
  second["name"] = "второй";
  ASSERT_EQ(svc().post("/api/scenarios", second.dump()).status, 200);
  r = svc().get("/api/scenarios/s1/history");
  const Json versions = r.json();
  ASSERT_EQ(versions.size(), 1u) << r.body;
  EXPECT_EQ(keys_of(versions[0]), (std::vector<std::string>{"stamp", "name", "nodeCount", "wireCount"}));
  EXPECT_EQ(versions[0]["name"], "Проверка <&>");
  const std::string stamp = std::to_string(versions[0]["stamp"].get<long long>());
  r = svc().get("/api/scenarios/s1/history/" + stamp);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "Проверка <&>");
  EXPECT_EQ(r.json()["nodes"].size(), 2u);

  // A stamp must be a whole number with nothing after it that fits 64 bits: "12x" has a tail, and
  // the 20-digit one exceeds 9223372036854775807. Such stamps are 400; a well-formed stamp with no
  // version behind it, as below, is 404.
  for (const char* bad : {"abc", "12x", "99999999999999999999", "1.5"}) {
    r = svc().get(std::string("/api/scenarios/s1/history/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json(), Json::parse(R"({"error":"неверная отметка версии"})")) << bad;
  }
  r = svc().get("/api/scenarios/s1/history/12345");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json(), Json::parse(R"({"error":"версия не найдена"})"));
}

TEST_F(Api, PublishSendsTheCommand) {
  ASSERT_TRUE(svc().wait_connected());
  // The value goes out as a string, and retain is false, so the broker shared by the suite is not
  // asked to keep the command for later subscribers.
  const Json body = {{"deviceId", "relay_1"}, {"property", "State"}, {"value", "True"}, {"retain", false}};
  const Reply r = svc().post("/api/publish", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace dororiruvi::test
