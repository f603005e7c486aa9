// The boot page in a real window "main": the embedded page from the asset table, its calls checked against
// the permission sets, the shell's answers scripted per test, and the engine's two HTTP endpoints served by
// the fake engine program. A fake clock in the page stands in for its one-second waits: the test moves it on
// one wait at a time, so every poll and check is seen in turn and no test waits for real seconds.
// Screenshots of the screens go to the artefact folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "manifest/capabilities.hpp"
#include "manifest/manifest.hpp"
#include "platform/webview/asset_table.hpp"
#include "platform/webview/gtk_desktop.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"
#include "gui/page_support.hpp"
#include "gui/support/app_world.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Answer = std::expected<json, json>;
using testing::spin_until;

// Runs before the page's own script: every wait with a delay is held until the test lets it go.
constexpr const char* kClock = R"js(
(() => {
  const held = [];
  const later = window.setTimeout;
  window.setTimeout = (fn, ms, ...args) => {
    if (!(ms > 0)) return later(fn, ms, ...args);
    held.push(() => fn(...args));
    return 1e6 + held.length;
  };
  window.__clock = { held: () => held.length, tick: () => { const due = held.splice(0); due.forEach((f) => f()); return due.length; } };
})();
)js";

// The shell as the page meets it: a scripted answer per command, and every call the page made, by page.
struct Shell {
  std::map<std::string, std::function<Answer(const json& args)>> answers;
  std::vector<std::tuple<std::string, std::string, json>> calls;  // page address, command, arguments
  std::vector<std::string> refused;
};

struct World : testing::AppWorld {
  Shell shell;
  int pages = 0;
};

World* world = nullptr;

bool start_world() {
  world = new World;
  World& w = *world;
  w.builder.opener().dialog().process();
  // Framework commands are judged as the application judges them; app commands too, before the script.
  w.builder.permissions([](const std::string& command, const std::string& window, const std::string& url) {
    return manifest::command_allowed(window, url, command);
  });
  w.builder.invoke_handler([](const AppHandle&, Invocation inv) {
    Shell& shell = world->shell;
    if (!manifest::command_allowed(inv.window_label, inv.page_url, inv.command)) {
      shell.refused.push_back(inv.command);
      return inv.respond(std::unexpected(ordered_json(webview::refusal_text(inv.command))));
    }
    shell.calls.emplace_back(inv.page_url, inv.command, inv.args);
    auto it = shell.answers.find(inv.command);
    if (it == shell.answers.end())
      return inv.respond(std::unexpected(ordered_json("no answer scripted for " + inv.command)));
    Answer a = it->second(inv.args);
    if (a) inv.respond(ordered_json(*a));
    else inv.respond(std::unexpected(ordered_json(a.error())));
  });
  webview::AppContext ctx;
  ctx.assets = [](std::string_view path) { return embedded_assets().get(path); };
  return w.build(std::move(ctx));
}

WindowSystem& windows() { return world->windows(); }

// A fixed answer, or a rejection with a text.
std::function<Answer(const json&)> answer(json value) {
  return [value](const json&) -> Answer { return value; };
}
std::function<Answer(const json&)> reject(std::string text) {
  return [text](const json&) -> Answer { return std::unexpected(json(text)); };
}
// Answers from the list in turn; the last one repeats.
std::function<Answer(const json&)> in_turn(std::vector<Answer> answers) {
  auto next = std::make_shared<std::size_t>(0);
  return [answers, next](const json&) {
    return answers[std::min((*next)++, answers.size() - 1)];
  };
}
const Answer kUp = json{{"up", true}};
const Answer kDown = json{{"up", false}};
const Answer kRefused = std::unexpected(json("engine unreachable"));

// One load of the boot page in window main, with a fresh clock. Each load has an address of its own (the
// query is not part of the asset key), so calls of an earlier load never count for this one.
class BootPage {
 public:
  BootPage() : url_(std::string(manifest::kAssetBase) + "index.html?load=" + std::to_string(++world->pages)) {
    if (!windows().has_window("main")) {
      WindowOptions o;
      o.label = "main";
      o.url = url_;
      o.title = "Kavelo";
      o.width = 1280;
      o.height = 820;
      o.initialization_script = kClock;
      EXPECT_TRUE(windows().create_window(o));
    } else {
      windows().navigate("main", url_);
    }
    EXPECT_TRUE(spin_until([&] { return (w_ = world->desktop->find("main")) != nullptr; }));
    EXPECT_TRUE(spin_until([&] { return value("location.href") == json(url_).dump(); }));
    EXPECT_TRUE(spin_until([&] { return value("typeof window.__clock") == "\"object\""; }));
  }

  // The value of a script expression in the page, as JSON text ("undefined" when it has none).
  std::string value(const std::string& expr) const { return testing::page_value(w_->view, expr); }
  json get(const std::string& expr) const { return json::parse(value("(" + expr + ") ?? null")); }
  bool flag(const std::string& expr) const { return value("!!(" + expr + ")") == "true"; }
  bool until(const std::string& expr, int ms = testing::kPatienceMs) const {
    return spin_until([&] { return flag(expr); }, ms);
  }

  std::string text(const std::string& id) const {
    return get("document.getElementById('" + id + "').textContent");
  }
  // Rendered (not hidden, and inside the visible state block).
  bool visible(const std::string& id) const {
    return flag("document.getElementById('" + id + "').getClientRects().length > 0");
  }
  // The one state block on screen.
  std::string shown() const {
    return get("[...document.querySelectorAll('section.state')].filter((s) => s.getClientRects().length)"
               ".map((s) => s.id).join(' ')");
  }
  void click(const std::string& selector) const {
    ASSERT_EQ(value("(() => { const e = document.querySelector(" + json(selector).dump() +
                    "); if (!e) return false; e.click(); return true; })()"),
              "true")
        << selector;
  }

  // Waits until the page holds a one-second wait, and answers false when none comes.
  bool waiting() const { return until("window.__clock.held() > 0"); }
  // Lets the held waits end.
  void tick() const { value("window.__clock.tick()"); }
  // Lets `n` waits pass, one after the other.
  void pass_waits(int n) const {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(waiting()) << "wait " << i + 1;
      tick();
    }
  }

  // The commands this load called, in order, with their arguments.
  std::vector<std::pair<std::string, json>> calls() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& [page, command, args] : world->shell.calls)
      if (page == url_) out.emplace_back(command, args);
    return out;
  }
  std::size_t count(const std::string& command) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.first == command;
    return n;
  }
  bool handed_off() const { return spin_until([&] { return count("navigate_to_engine") == 1; }); }

  // The visible part of the page as a PNG in the artefact folder.
  void screenshot(const std::string& name) const {
    EXPECT_TRUE(testing::save_snapshot(w_->view, std::string(KAVELO_GUI_ARTEFACTS) + "/" + name + ".png")) << name;
  }

 private:
  std::string url_;
  webview::WebWindow* w_ = nullptr;
};

// Each test scripts the shell afresh: by default an engine that is up, a running Ollama, and an engine
// address where nothing answers (so the models gate cannot ask and lets the page go on).
struct BootPageTest : ::testing::Test {
  BootPageTest() {
    Shell& s = world->shell;
    s.answers.clear();
    s.refused.clear();
    s.answers["engine_status"] = answer(json{{"up", true}});
    s.answers["engine_url"] = answer("http://127.0.0.1:" + std::to_string(testing::free_port()));
    s.answers["ollama_status"] = answer(json{{"installed", true}, {"running", true}});
    s.answers["navigate_to_engine"] = answer(nullptr);
    s.answers["get_config"] = answer(json{{"engine_url", "http://127.0.0.1:8765"}});
  }
  ~BootPageTest() override { EXPECT_EQ(world->shell.refused, std::vector<std::string>{}); }

  // An engine that does not answer, from the page's first poll on.
  void engine_down() { world->shell.answers["engine_status"] = answer(json{{"up", false}}); }
  // Lets a page of an engine that is down wait its 180 polls in vain, until it shows the engine-down block.
  void to_engine_down(const BootPage& page) {
    page.pass_waits(180);
    ASSERT_TRUE(page.until("document.getElementById('state-down').classList.contains('on')"));
  }
};

TEST_F(BootPageTest, AnEngineThatAnswersAtOnceIsHandedOverWithoutAnyOtherBlock) {
  BootPage page;
  ASSERT_TRUE(page.handed_off());
  EXPECT_EQ(page.shown(), "state-checking");
  EXPECT_EQ(page.text("checking-msg"), "Kavelo engine starten…");
  EXPECT_EQ(page.count("engine_status"), 1u);
  EXPECT_EQ(page.get("window.__clock.held()"), 0);
}

TEST_F(BootPageTest, ThePollCounterCountsFailedPollsAndTheServerWayOutComesAfterTheNinth) {
  // Eleven failed polls (a rejected call counts as one), then the engine answers.
  std::vector<Answer> polls;
  for (int i = 0; i < 11; ++i) polls.push_back(i % 2 ? kDown : kRefused);
  polls.push_back(kUp);
  world->shell.answers["engine_status"] = in_turn(polls);
  BootPage page;
  for (int failed = 1; failed <= 11; ++failed) {
    SCOPED_TRACE("after failed poll " + std::to_string(failed));
    ASSERT_TRUE(page.waiting());
    EXPECT_EQ(page.text("checking-msg"), "Kavelo engine starten… (" + std::to_string(failed) + "s)");
    EXPECT_EQ(page.visible("checking-alt"), failed >= 9);
    EXPECT_EQ(page.shown(), "state-checking");
    EXPECT_EQ(page.count("engine_status"), static_cast<std::size_t>(failed));
    if (failed == 9) page.screenshot("boot-waiting");
    page.tick();
  }
  ASSERT_TRUE(page.handed_off());
  EXPECT_EQ(page.count("engine_status"), 12u);
  EXPECT_EQ(page.get("document.querySelector('#checking-alt p').textContent"),
            "De eerste start op deze computer kan een paar minuten duren.");
  EXPECT_EQ(page.text("btn-server-wait"), "Verbinden met een Kavelo Server");
}

TEST_F(BootPageTest, BothServerButtonsOpenTheInstallerAtItsServerRoute) {
  const std::string installer = std::string(manifest::kAssetBase) + "setup/index.html#server";
  for (const std::string button : {"btn-server-wait", "btn-server"}) {
    SCOPED_TRACE(button);
    engine_down();
    BootPage page;
    if (button == "btn-server") {
      to_engine_down(page);
    } else {
      page.pass_waits(8);
      ASSERT_TRUE(page.waiting());  // the ninth poll failed
    }
    ASSERT_TRUE(page.visible(button));
    page.click("#" + button);
    EXPECT_TRUE(spin_until([&] { return windows().current_url("main") == installer; }))
        << windows().current_url("main").value_or("");
  }
}

TEST_F(BootPageTest, AfterTheLastFailedPollTheDownBlockShowsTheConfiguredAddress) {
  struct Case {
    std::string name;
    std::function<Answer(const json&)> get_config;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"configured", answer(json{{"engine_url", "http://127.0.0.1:7311"}, {"managed_engine", false}}),
       "http://127.0.0.1:7311"},
      {"empty", answer(json{{"engine_url", ""}}), "http://localhost:8765"},
      {"absent", answer(json::object()), "http://localhost:8765"},
      {"rejected", reject("config unreadable"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->shell.answers["get_config"] = c.get_config;
    engine_down();
    BootPage page;
    to_engine_down(page);
    EXPECT_EQ(page.count("engine_status"), 180u);
    EXPECT_EQ(page.count("get_config"), 1u);
    EXPECT_EQ(page.get("document.getElementById('engine-url').value"), c.field);
    EXPECT_EQ(page.shown(), "state-down");
    EXPECT_EQ(page.text("err"), "");
    EXPECT_EQ(page.get("window.__clock.held()"), 0);
    if (c.name == "configured") {
      page.value("document.querySelector('details').open = true");
      page.screenshot("boot-engine-down");
    }
  }
}

TEST_F(BootPageTest, StartEngineChecksThirtyTimesAndGoesOnOnceTheEngineAnswers) {
  struct Case {
    std::string name;
    std::function<Answer(const json&)> engine_start;
    int down_checks;  // checks before the engine answers; 30 or more: it never does
    std::string error;
  };
  const std::vector<Case> cases = {
      {"start rejected", reject("launchctl failed"), 0, "Start mislukt: launchctl failed"},
      {"up at the third check", answer(nullptr), 2, ""},
      {"never up", answer(nullptr), 30, "Engine antwoordt niet binnen 30 s — check de installatie of de logs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->shell.answers["engine_start"] = c.engine_start;
    engine_down();
    BootPage page;
    to_engine_down(page);
    std::vector<Answer> checks(c.down_checks, kDown);
    checks.push_back(kUp);
    world->shell.answers["engine_status"] = in_turn(checks);
    page.click("#btn-start");
    ASSERT_TRUE(spin_until([&] { return page.count("engine_start") == 1; }));
    if (c.name == "start rejected") {
      ASSERT_TRUE(page.until("document.getElementById('err').textContent"));
    } else {
      for (int check = 1; check <= std::min(c.down_checks + 1, 30); ++check) {
        SCOPED_TRACE("check " + std::to_string(check));
        ASSERT_TRUE(page.waiting());
        EXPECT_EQ(page.shown(), "state-starting");
        EXPECT_EQ(page.text("starting-detail"), std::to_string(check) + "s…");
        EXPECT_EQ(page.count("engine_status"), 180u + check - 1);
        if (check == 2 && c.name == "never up") page.screenshot("boot-starting");
        page.tick();
      }
    }
    if (c.error.empty()) {
      // The engine answered: the whole sequence runs again from its first poll and hands over.
      ASSERT_TRUE(page.handed_off());
      EXPECT_EQ(page.count("engine_status"), 180u + c.down_checks + 2);
      EXPECT_EQ(page.text("err"), "");
    } else {
      ASSERT_TRUE(page.until("document.getElementById('err').textContent"));
      EXPECT_EQ(page.text("err"), c.error);
      EXPECT_EQ(page.shown(), "state-down");
      EXPECT_EQ(page.count("engine_status"), 180u + std::min(c.down_checks, 30));
      EXPECT_EQ(page.count("navigate_to_engine"), 0u);
    }
  }
}

// Another user's program on the engine's address: the shell refuses to give its address or to show it, and
// the page says whose it is instead of handing over; once the address is this user's again, a new look
// hands over.
TEST_F(BootPageTest, AnEngineAddressHeldByAnotherUserIsNotShownAsTheEngine) {
  const std::string other = "the engine's address is held by a program of another user of this computer";
  const std::string unknown = "the engine's address is held by a program that is not known to be this user's";
  struct Case {
    std::string name;
    std::string refused_command;
    std::string refusal;
    std::string message;
    std::size_t ollama_checks;  // before the refusal
  };
  const std::vector<Case> cases = {
      {"address refused", "engine_url", "engine_url: " + other,
       "Op het adres van de engine draait een programma van een andere gebruiker van deze computer. Kavelo toont "
       "die pagina niet als jouw engine en geeft dat programma niets van deze computer.",
       0},
      {"hand-over refused", "navigate_to_engine", "navigate_to_engine: " + unknown,
       "Op het adres van de engine draait een programma waarvan niet vast te stellen is dat het van jou is. Kavelo "
       "toont die pagina niet als jouw engine en geeft dat programma niets van deze computer.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = world->shell.answers[c.refused_command];
    world->shell.answers[c.refused_command] = reject(c.refusal);
    BootPage page;
    ASSERT_TRUE(page.until("document.getElementById('state-held').classList.contains('on')"));
    EXPECT_EQ(page.shown(), "state-held");
    EXPECT_EQ(page.text("held-msg"), c.message);
    EXPECT_EQ(page.text("err"), "");
    EXPECT_EQ(page.count("ollama_status"), c.ollama_checks);
    EXPECT_EQ(page.count(c.refused_command), 1u);
    if (c.name == "address refused") page.screenshot("boot-engine-held");
    world->shell.answers[c.refused_command] = kept;
    page.click("#btn-held-retry");
    ASSERT_TRUE(spin_until([&] { return page.count("navigate_to_engine") == (c.refused_command == "navigate_to_engine" ? 2u : 1u); }));
    EXPECT_EQ(page.shown(), "state-checking");
  }
}

TEST_F(BootPageTest, SaveWritesTheTrimmedAddressIntoTheWholeConfigurationAndStartsOver) {
  const json config = {{"engine_url", "http://127.0.0.1:8765"}, {"managed_engine", true}, {"shortcut", "Alt+Space"}};
  struct Case {
    std::string name;
    std::string typed;
    std::function<Answer(const json&)> get_config, set_config;
    std::optional<std::string> saved;  // the engine_url given to set_config, when it is called
    std::string error;                 // empty: saved, and the page starts over
  };
  const std::vector<Case> cases = {
      {"saved", "  http://127.0.0.1:4321 \t", answer(config), answer(nullptr), "http://127.0.0.1:4321", ""},
      {"empty field", "   ", answer(config), answer(nullptr), "", ""},
      {"save rejected", "http://127.0.0.1:4321", answer(config), reject("disk full"), "http://127.0.0.1:4321",
       "Opslaan mislukt: disk full"},
      {"read rejected", "http://127.0.0.1:4321", reject("config unreadable"), answer(nullptr), std::nullopt,
       "Opslaan mislukt: config unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world->shell.answers["get_config"] = answer(config);
    engine_down();
    BootPage page;
    to_engine_down(page);
    world->shell.answers["get_config"] = c.get_config;
    world->shell.answers["set_config"] = c.set_config;
    page.value("document.getElementById('err').textContent = 'an earlier error'");
    page.value("document.getElementById('engine-url').value = " + json(c.typed).dump());
    page.click("#btn-save-url");
    if (c.error.empty()) {
      // Saved: the page starts over and polls again.
      ASSERT_TRUE(spin_until([&] { return page.count("engine_status") == 181; }));
      ASSERT_TRUE(page.waiting());
      EXPECT_EQ(page.shown(), "state-checking");
      EXPECT_EQ(page.text("err"), "");
    } else {
      ASSERT_TRUE(page.until("document.getElementById('err').textContent !== 'an earlier error' && "
                             "document.getElementById('err').textContent"));
      EXPECT_EQ(page.text("err"), c.error);
      EXPECT_EQ(page.shown(), "state-down");
      EXPECT_EQ(page.count("engine_status"), 180u);
    }
    std::vector<json> saves;
    for (const auto& [command, args] : page.calls())
      if (command == "set_config") saves.push_back(args);
    if (!c.saved) {
      EXPECT_TRUE(saves.empty());
    } else {
      json expected = config;
      expected["engine_url"] = *c.saved;
      EXPECT_EQ(saves, (std::vector<json>{json{{"cfg", expected}}}));
    }
  }
}

// The models gate against the fake engine, reached at the address the shell gives through `engine_url`.
struct ModelsGateTest : BootPageTest {
  testing::TempDir dir;
  testing::FakeEngineProcess engine{{.data = dir.path() / "engine"}};

  ModelsGateTest() { world->shell.answers["engine_url"] = answer(engine.url()); }
  void recommend(json routes) { engine.script(json{{"routes", std::move(routes)}}); }
  std::vector<json> asked(const std::string& method, const std::string& target) const {
    std::vector<json> out;
    for (const json& r : engine.requests())
      if (r["method"] == method && r["target"] == target) out.push_back(r);
    return out;
  }
};

TEST_F(ModelsGateTest, AnAnswerThatCannotBeUsedOrNeedsNothingHandsOverWithoutTheModelsBlock) {
  const json missing = {{"id", "qwen3:8b"}, {"role", "chat"}, {"installed", false}};
  struct Case {
    std::string name;
    json answer;
  };
  const std::vector<Case> cases = {
      {"not JSON", {{"status", 200}, {"text", "<html>busy</html>"}, {"content_type", "text/html"}}},
      {"an error status with a usable body is still read",
       {{"status", 500}, {"json", {{"any_installed", true}, {"models", json::array({missing})}}}}},
      {"a recommended model installed", {{"json", {{"any_installed", true}, {"models", json::array({missing})}}}}},
      {"none missing",
       {{"json",
         {{"any_installed", false},
          {"models", json::array({{{"id", "a"}, {"role", "chat"}, {"installed", true}}})}}}}},
      {"no list", {{"json", {{"any_installed", false}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recommend({{"GET /api/onboarding/recommended-models", c.answer}});
    const std::size_t before = asked("GET", "/api/onboarding/recommended-models").size();
    BootPage page;
    ASSERT_TRUE(page.handed_off());
    EXPECT_EQ(page.shown(), "state-checking");
    EXPECT_EQ(asked("GET", "/api/onboarding/recommended-models").size(), before + 1);
  }
}

std::string event(const json& e) { return "data: " + e.dump() + "\n\n"; }

TEST_F(ModelsGateTest, PullsStreamProgressIntoTheirRowsAndAFailedPullLeavesTheChoice) {
  recommend({
      {"GET /api/onboarding/recommended-models",
       {{"json",
         {{"any_installed", false},
          {"hardware_tier", "M2 Pro"},
          {"models",
           {{{"id", "qwen3:8b"}, {"role", "chat"}, {"installed", false}},
            {{"id", "bge-m3"}, {"role", "embeddings"}},
            {{"id", "have-it"}, {"role", "vision"}, {"installed", true}}}}}}}},
      {"POST /api/models/pull",
       {{"sequence",
         {
             // First click: the first pull stops at 42 % until the test lets it finish ...
             {{"chunks", {event({{"type", "progress"}, {"percent", 42}}), json{{"await", "first-pull"}},
                          event({{"type", "progress"}, {"status", "verifying"}, {"percent", 100}}),
                          event({{"type", "done"}})}}},
             // ... the second skips what it cannot read and ends with the engine's error.
             {{"chunks", {"data: {not json\n\n", ": a comment\n\n",
                          event({{"type", "progress"}, {"status", "pulling manifest"}}),
                          event({{"type", "error"}, {"message", "schijf vol"}})}}},
             // Second click: both again; the first stream ends without "done", split inside an event.
             {{"chunks", {"data: {\"type\":\"progress\",", "\"percent\":7}\n", "\n"}}},
             {{"chunks", json::array({event({{"type", "done"}})})}},
         }}}},
  });
  BootPage page;
  ASSERT_TRUE(page.until("document.getElementById('state-models').classList.contains('on')"));
  EXPECT_EQ(page.shown(), "state-models");
  EXPECT_EQ(page.text("models-msg"), "We halen 2 lokale modellen op voor je M2 Pro systeem. Eenmalige download.");
  EXPECT_EQ(page.get("[...document.querySelectorAll('#models-list li')].map((li) => li.textContent)"),
            (json{"qwen3:8bchatwacht…", "bge-m3embeddingswacht…"}));
  EXPECT_TRUE(page.visible("models-skip"));
  EXPECT_EQ(page.get("[...document.querySelectorAll('#models-actions button')].map((b) => b.textContent)"),
            json::array({"Download modellen"}));
  page.screenshot("boot-models");

  page.click("#models-actions button");
  const std::string first = "document.querySelectorAll('#models-list li')[0]";
  const std::string second = "document.querySelectorAll('#models-list li')[1]";
  ASSERT_TRUE(page.until(first + ".querySelector('.status').textContent === 'downloaden · 42%'"));
  EXPECT_EQ(page.get(first + ".querySelector('.bar > div').style.width"), "42%");
  // The bar grows to its width (it eases there), 42 % of the track.
  ASSERT_TRUE(page.until("(() => { const bar = " + first + ".querySelector('.bar'); "
                         "const w = bar.firstChild.getBoundingClientRect().width / bar.getBoundingClientRect().width; "
                         "return w > 0.415 && w < 0.425; })()"));
  EXPECT_EQ(page.get(second + ".querySelector('.status').textContent"), "wacht…");
  EXPECT_TRUE(page.flag("document.querySelector('#models-actions button').disabled"));
  EXPECT_FALSE(page.visible("models-skip"));
  page.screenshot("boot-models-pulling");
  const auto pulls = asked("POST", "/api/models/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(json::parse(pulls[0]["body"].get<std::string>()), (json{{"name", "qwen3:8b"}}));
  EXPECT_EQ(pulls[0]["content_type"], "application/json");

  engine.release("first-pull");
  ASSERT_TRUE(page.until(second + ".querySelector('.status').textContent.startsWith('fout')"));
  EXPECT_EQ(page.get(second + ".querySelector('.status').textContent"), "fout: schijf vol");
  EXPECT_EQ(page.get(first + ".querySelector('.status').textContent"), "klaar");
  EXPECT_EQ(page.get(first + ".className"), "done");
  EXPECT_EQ(page.get(first + ".querySelector('.bar > div').style.width"), "100%");
  ASSERT_TRUE(page.until("document.getElementById('models-err').textContent"));
  EXPECT_EQ(page.text("models-err"), "Sommige modellen konden niet worden gedownload. Je kunt later verder in de app.");
  EXPECT_FALSE(page.flag("document.querySelector('#models-actions button').disabled"));
  EXPECT_TRUE(page.visible("models-skip"));
  EXPECT_EQ(page.count("navigate_to_engine"), 0u);
  page.screenshot("boot-models-failed");

  // Another try pulls the whole list again, the model that succeeded included, and then hands over.
  page.click("#models-actions button");
  ASSERT_TRUE(page.handed_off());
  EXPECT_EQ(page.get(first + ".querySelector('.status').textContent"), "klaar");
  EXPECT_EQ(page.get(second + ".querySelector('.status').textContent"), "klaar");
  const auto all = asked("POST", "/api/models/pull");
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> names;
  for (const json& r : all) names.push_back(json::parse(r["body"].get<std::string>())["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3:8b", "bge-m3", "qwen3:8b", "bge-m3"}));
}

TEST_F(ModelsGateTest, SkippingTheDownloadHandsOver) {
  recommend({{"GET /api/onboarding/recommended-models",
              {{"json", {{"models", json::array({{{"id", "qwen3:8b"}, {"role", "chat"}}})}}}}}});
  BootPage page;
  ASSERT_TRUE(page.until("document.getElementById('models-skip').getClientRects().length"));
  EXPECT_EQ(page.text("models-msg"), "We halen 1 lokale modellen op voor je  systeem. Eenmalige download.");
  page.click("#models-skip");
  ASSERT_TRUE(page.handed_off());
  EXPECT_TRUE(asked("POST", "/api/models/pull").empty());
}

}  // namespace
}  // namespace kavelo

int main(int argc, char** argv) {
  return kavelo::testing::run_window_tests(argc, argv, kavelo::start_world);
}
