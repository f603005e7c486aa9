// Copying local chats, projects and agents to a team server, and the page commands around it.
#include <gtest/gtest.h>

#include <future>

#include "member_test_app.hpp"
#include "src/base/config.hpp"
#include "src/team/import.hpp"

namespace kavelo::testing {
namespace {

using nlohmann::json;

// Every test starts as a member of the colleague's server; the assertions below show it as "srv1",
// with key "key-1" and device "dev-1".
class TeamImportTest : public MemberTest {
 protected:
  // The base setup runs first, so the membership is recorded in the app that MemberTest prepared.
  void SetUp() override {
    MemberTest::SetUp();
    member_of_colleague();
  }
  // The chats get ids c1 to cN. Each chat's text is `padding` 'x' characters, so a test can make
  // chats large enough to matter for batching.
  void add_chats(int count, std::size_t padding = 0) {
    for (int i = 1; i <= count; ++i) engine.add_chat({{"id", "c" + std::to_string(i)}, {"text", std::string(padding, 'x')}});
  }
  // The sizes of the chat batches the server received, in order.
  std::vector<std::size_t> chat_batches() const {
    std::vector<std::size_t> out;
    for (const auto& r : server.requests_to("/api/import/records")) {
      auto body = body_of(r);
      if (body.contains("conversations")) out.push_back(body["conversations"].size());
    }
    return out;
  }
  // Passing std::nullopt leaves the choice of server to team_import_local. The call blocks until
  // the copy answers.
  std::expected<nlohmann::ordered_json, std::string> import_now() { return run(team_import_local(app, std::nullopt)); }
  // The configuration is read again on each call, so it shows what the copy saved.
  AppConfig config() const { return load_config(app); }
};

// The two projects include the archived one. 95 chats leave in batches of 40, 40 and 15. The
// answer counts every chat, not every request.
TEST_F(TeamImportTest, CopiesProjectsThenChatsInBatchesThenAgents) {
  engine.add_project({{"id", "p/1"}, {"title", "Actief"}});
  engine.add_project({{"id", "p2"}}, /*archived=*/true);
  add_chats(95);
  engine.add_agent({{"id", "a 1"}, {"prompt", "hallo"}});
  auto answer = import_now();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ok":true,"chats":95,"projects":2})");
  EXPECT_EQ(chat_batches(), (std::vector<std::size_t>{40, 40, 15}));
  EXPECT_EQ(config().imported_servers, std::vector<std::string>{"srv1"});

  // Ids from the engine go into paths as one segment each.
  auto lines = timeline();
  // Projects are read one by one, first the active list and then the archived one. All of them go
  // to the server in one request before the chats are listed. The id "p/1" becomes the single
  // segment "p%2F1".
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"engine GET /api/projects", "engine GET /api/projects/p%2F1",
                                      "engine GET /api/projects?archived=1", "engine GET /api/projects/p2",
                                      "server POST /api/import/records", "engine GET /api/conversations"}));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"engine GET /api/agents", "engine POST /api/agents/a%201/export",
                                      "server POST /api/agents/import"}));
  EXPECT_EQ(body_of(server.requests_to("/api/import/records").at(0)),
            (json{{"projects", json::array({{{"id", "p/1"}, {"title", "Actief"}}, {{"id", "p2"}}})}}));
  EXPECT_EQ(body_of(server.requests_to("/api/agents/import").at(0)), (json{{"id", "a 1"}, {"prompt", "hallo"}}));
  // The member key and this client's header go with every request to the server, not only with the
  // first.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("x-kavelo-client"), "2.1.23/macos/dev-1");
  }
  // A second copy sends everything again; the list of done servers keeps the id once.
  ASSERT_TRUE(import_now());
  EXPECT_EQ(config().imported_servers, std::vector<std::string>{"srv1"});
}

// Upload 1 succeeds and uploads 2 to 4 are refused with 503, so the second batch of 40 is tried
// three times and then given up. The last batch, upload 5, succeeds: 40 + 15 = 55 chats, ok is
// false, and srv1 is not recorded as done.
TEST_F(TeamImportTest, ARefusedBatchIsSentThreeTimesThenCounted) {
  add_chats(95);
  std::atomic<int> uploads{0};
  server.member_route("POST", "/api/import/records", [&](const ServedRequest&, const std::string&) {
    const int n = ++uploads;
    return Reply::json(n >= 2 && n <= 4 ? 503 : 200, json::object());
  });
  auto answer = import_now();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ok":false,"chats":55,"projects":0})");
  EXPECT_EQ(chat_batches(), (std::vector<std::size_t>{40, 40, 40, 40, 15}));
  EXPECT_TRUE(config().imported_servers.empty());
}

// The 7,000,000-character chat joins c1 and c2 and ends that batch, making 3. "after" then starts
// a new batch of 1.
TEST_F(TeamImportTest, ABigChatClosesItsBatchAtOnce) {
  add_chats(2);
  engine.add_chat({{"id", "big"}, {"text", std::string(7'000'000, 'x')}});
  engine.add_chat({{"id", "after"}});
  auto answer = import_now();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(chat_batches(), (std::vector<std::size_t>{3, 1}));
}

// "gone" is listed but cannot be read. It is skipped without failing the copy, and the three chats
// before it still leave as one batch.
TEST_F(TeamImportTest, AnUnreadableLastChatStillSendsTheBatchBeforeIt) {
  add_chats(3);
  engine.add_chat({{"id", "gone"}}, /*listed_only=*/true);
  auto answer = import_now();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ok":true,"chats":3,"projects":0})");
  EXPECT_EQ(chat_batches(), (std::vector<std::size_t>{3}));
}

// An engine that cannot be reached gives ok false, not a successful copy of nothing. Nothing is
// posted, and the server is not recorded.
TEST_F(TeamImportTest, TheEngineDownIsAFailedCopyNotAnEmptyOne) {
  engine.stop();
  auto answer = import_now();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ok":false,"chats":0,"projects":0})");
  EXPECT_TRUE(server.requests_to("/api/import").empty());
  EXPECT_TRUE(config().imported_servers.empty());
}

// When "conversations" is present but is not a list, the answer is 0 items even though "agents"
// holds one. A body that is not JSON is an error rather than an empty list.
TEST_F(TeamImportTest, ListShapesOfTheEngine) {
  struct Case {
    const char* name;
    json list;
    std::size_t items;
  };
  const Case cases[] = {
      {"bare array", json::array({1, 2}), 2},
      {"conversations", {{"conversations", json::array({1, 2, 3})}}, 3},
      {"agents only", {{"agents", json::array({1})}}, 1},
      {"conversations not a list", {{"conversations", "x"}, {"agents", json::array({1})}}, 0},
      {"something else", 7, 0},
  };
  const http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.route("GET", "/api/list", Reply::json(200, c.list));
    auto list = run(read_local_list(client, engine.url("/api/list")));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.items);
  }
  engine.route("GET", "/api/list", Reply::text(200, "<html>"));
  EXPECT_FALSE(run(read_local_list(client, engine.url("/api/list"))));
}

TEST_F(TeamImportTest, OneCopyAtATime) {
  add_chats(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> arrived{false};
  // `released` is captured by value, so the handler can wait on its own copy of the shared future.
  server.member_route("POST", "/api/import/records", [&, released](const ServedRequest&, const std::string&) {
    arrived = true;
    released.wait();
    return Reply::json(200, json::object());
  });
  // The first copy runs on the runtime in the background, so this thread can start a second copy
  // while the first one waits inside the handler.
  auto first = asio::co_spawn(runtime.io(), team_import_local(app, std::nullopt), asio::use_future);
  // Waiting until the handler is entered makes sure the first copy is under way before the second
  // one is tried.
  ASSERT_TRUE(wait_until([&] { return arrived.load(); }));
  auto second = import_now();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kCopyRunningText);
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"ok":true,"chats":1,"projects":0})");
  // Once the first has ended, copying is possible again.
  EXPECT_TRUE(import_now());
}

TEST_F(TeamImportTest, CopyAnswersWithoutAColleaguesServer) {
  const ServerEntry own_member{"me-abc", "Eigen", server.base_url(), server.fingerprint(), false, "dev-1", "admin"};
  ServerEntry own = colleague();
  own.own = true;
  struct Case {
    const char* name;
    std::vector<ServerEntry> servers;
    std::optional<std::string> active;
    MemberKeys keys;
    std::string error;
  };
  const Case cases[] = {
      {"no active server", {colleague()}, std::nullopt, {{"srv1", "key-1"}}, std::string(kNoColleagueServerText)},
      {"own server active", {own_member}, "me-abc", {{"me-abc", "key-1"}}, std::string(kNoColleagueServerText)},
      {"unknown server", {colleague()}, "srv9", {{"srv9", "key-1"}}, std::string(kUnknownServerText)},
      {"the own server's entry", {own}, "srv1", {{"srv1", "key-1"}}, std::string(kUnknownServerText)},
      {"no key", {colleague()}, "srv1", {}, "Er is geen sleutel voor deze server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.servers, c.active, c.keys);
    auto answer = import_now();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    if (c.keys.empty()) continue;  // the preview needs no key: it would count
    auto preview = run(team_import_preview(app));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->dump(), R"({"available":false})");
  }
  EXPECT_EQ(timeline(), std::vector<std::string>{});
}

// The preview counts only active projects, so it reports 1 here. "done" turns true once srv1 has
// been copied to.
TEST_F(TeamImportTest, PreviewCountsWhatThereIsToCopy) {
  engine.add_project({{"id", "p1"}});
  engine.add_project({{"id", "p2"}}, /*archived=*/true);
  add_chats(4);
  auto preview = run(team_import_preview(app));
  ASSERT_TRUE(preview) << preview.error();
  // Only active projects count here, while the copy also takes the archived ones.
  EXPECT_EQ(preview->dump(), R"({"available":true,"server":"Team Een","chats":4,"projects":1,"done":false})");
  ASSERT_TRUE(import_now());
  preview = run(team_import_preview(app));
  EXPECT_EQ(preview->dump(), R"({"available":true,"server":"Team Een","chats":4,"projects":1,"done":true})");
  // With the engine down, the preview still reports the server and done, but counts 0 chats and 0
  // projects instead of failing.
  engine.stop();
  preview = run(team_import_preview(app));
  EXPECT_EQ(preview->dump(), R"({"available":true,"server":"Team Een","chats":0,"projects":0,"done":true})");
}

}  // namespace
}  // namespace kavelo::testing
