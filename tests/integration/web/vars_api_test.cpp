// The block help and the shared variables over real HTTP, with the real hub on a private broker;
// variables written with persist survive a restart of the service.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "service.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi::test {
namespace {

// One broker process serves the whole suite, while each test gets its own folder and service, so
// stored variables don't leak from one test into the next. dir_ is declared before service_, so
// the service is destroyed first, while its folder object still exists.
class VarsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override { start(); }
  void start() { service_ = std::make_unique<Service>(broker_->address(), dir_.path()); }
  // The old service must be gone before the new one opens the same folder. Calling start() alone
  // would build the second service while the first still runs, because make_unique finishes before
  // the assignment releases the old object.
  void restart() {
    service_.reset();
    start();
  }

  // The reference is good only until restart(), which destroys the object behind it, so the tests
  // call svc() afresh for each request.
  Service& svc() { return *service_; }

  static Broker* broker_;
  ScratchDir dir_;
  std::unique_ptr<Service> service_;
};

Broker* VarsApi::broker_ = nullptr;

// Flattens a variable list to strings in the order received, so one comparison covers order,
// values and the persist flag: temp with value 21 and persist false becomes "temp=21". A missing
// field or a value that is not a string throws and fails the test.
std::vector<std::string> rows(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    out.push_back(v["name"].get<std::string>() + "=" + v["value"].get<std::string>() +
                  (v["persist"].get<bool>() ? " 📌" : ""));
  }
  return out;
}

TEST_F(VarsApi, HelpOfARegisteredTypeMatchesThePalette) {
  const Reply r = svc().get("/api/help/curtains");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json help = r.json();
  EXPECT_EQ(help["type"], "curtains");
  EXPECT_EQ(help["title"], "Шторы");
  EXPECT_EQ(help["icon"], "▤");
  EXPECT_EQ(help["category"], "action");
  EXPECT_TRUE(help["summary"].get<std::string>().starts_with("Управляет шторами"));
  EXPECT_FALSE(help["examples"].empty());

  // Walks the types the editor is offered, so a block type added without a help page, or with a
  // different title there, fails here.
  const Json specs = svc().get("/api/bootstrap").json()["specs"];
  for (const auto& spec : specs) {
    const Reply h = svc().get("/api/help/" + spec["type"].get<std::string>());
    ASSERT_EQ(h.status, 200) << spec["type"];
    EXPECT_EQ(h.json()["title"], spec["title"]);
  }

  const Reply missing = svc().get("/api/help/no_such_block");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), Json::parse(R"({"error":"для этого блока справка ещё не написана"})"));
}

TEST_F(VarsApi, SetListDeleteAndBootstrap) {
  EXPECT_EQ(svc().get("/api/vars").json(), Json::array());

  Reply r = svc().post("/api/vars", R"({"name":"режим","value":"дома","persist":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);
  r = svc().post("/api/vars", R"({"name":"temp","value":"21"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // temp was written second yet is expected first: the list doesn't follow the order of writing.
  // Checking the order here also fixes which variable index 0 means below.
  EXPECT_EQ(rows(r.json()["vars"]), (std::vector<std::string>{"temp=21", "режим=дома 📌"}));
  const Json var = r.json()["vars"][0];
  std::vector<std::string> keys;
  // The keys are compared in order, not as a set. A default nlohmann::json would iterate them
  // alphabetically, with persist before value, so this also needs a Json type that keeps the order
  // of the reply.
  for (const auto& [key, value] : var.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "value", "persist", "updatedAt"}));
  EXPECT_EQ(rows(svc().get("/api/vars").json()), (std::vector<std::string>{"temp=21", "режим=дома 📌"}));
  EXPECT_EQ(rows(svc().get("/api/bootstrap").json()["vars"]), (std::vector<std::string>{"temp=21", "режим=дома 📌"}));

  r = svc().post("/api/vars", R"({"name":"temp","delete":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rows(r.json()["vars"]), (std::vector<std::string>{"режим=дома 📌"}));
  // Deleting a name that was not set succeeds too, so a repeated delete is no error for the
  // client.
  EXPECT_EQ(svc().post("/api/vars", R"({"name":"never","delete":true})").status, 200);

  const struct {
    const char* body;
    const char* error;  // nullptr: any reader's message
  } bad[] = {
      {R"({"value":"1"})", "не задано имя переменной"},
      {R"({"name":""})", "не задано имя переменной"},
      {"{", nullptr},
      {"", "EOF"},
      {"[1]", nullptr},
      {R"({"name":"x","value":5})", nullptr},
  };
  // Each bad body must give 400 and a string in error. The exact text is compared only where the
  // table has one, since the other messages come from the JSON reader.
  for (const auto& b : bad) {
    const Reply e = svc().post("/api/vars", b.body);
    EXPECT_EQ(e.status, 400) << b.body;
    if (b.error) {
      EXPECT_EQ(e.json()["error"], b.error) << b.body;
    }
    EXPECT_TRUE(e.json()["error"].is_string()) << b.body;
  }

  // A restart of the service keeps what persists and forgets the rest.
  ASSERT_EQ(svc().post("/api/vars", R"({"name":"temp","value":"22"})").status, 200);
  // temp was deleted earlier and is set again just before this; without that, its absence after
  // the restart would prove nothing.
  restart();
  EXPECT_EQ(rows(svc().get("/api/vars").json()), (std::vector<std::string>{"режим=дома 📌"}));
}

// A write over HTTP reaches a scenario that watches the variable.
TEST_F(VarsApi, AWriteStartsTheScenarioWatchingIt) {
  const Json scenario = Json::parse(R"({"id":"watch","name":"Следит","enabled":true,
    "nodes":[{"id":"e","type":"var_event","props":{"name":"режим"}},{"id":"d","type":"debug","props":{"text":"режим"}}],
    "wires":[{"id":"w","from":{"node":"e","port":0},"to":{"node":"d","port":0}}]})");
  ASSERT_EQ(svc().post("/api/scenarios", scenario.dump()).status, 200);
  ASSERT_EQ(svc().post("/api/vars", R"({"name":"режим","value":"гости"})").status, 200);
  // The scenario runs apart from the HTTP reply, so its log entry may come later and is polled
  // for. The debug block logs its text, a colon and the new value, hence "режим: гости".
  EXPECT_TRUE(wait_until([&] {
    const Json logs = svc().get("/api/bootstrap").json()["logs"];
    for (const auto& e : logs.is_array() ? logs : Json::array()) {
      if (e["text"] == "режим: гости") return true;
    }
    return false;
  }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace dororiruvi::test
