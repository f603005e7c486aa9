#include "src/base/ask.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_engine.hpp"
#include "support/fake_window_system.hpp"

namespace kavelo {
namespace {

using testing::FakeWindowSystem;
using Answer = std::expected<bool, std::string>;

// An answer as a test failure shows it.
std::string said(const Answer& answer) {
  if (!answer) return "refused: " + answer.error();
  return *answer ? "yes" : "no";
}

class AskTest : public ::testing::Test {
 protected:
  // One thread each: a question that held one would leave nothing for the rest of the program's work.
  Runtime runtime{1, 1};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows, &runtime);
  const MessageDialog question{.title = "Kavelo · vraag", .message = "Mag dit?", .ok_label = "Ja", .cancel_label = "Nee"};
  const AskedBy lend = asked_by("http://127.0.0.1:5000/chat", "run-token srv1", "compute_share");

  std::future<Answer> ask(const AskedBy& who) {
    return asio::co_spawn(runtime.io(), ask_person(app, who, question), asio::use_future);
  }
  bool one_dialog_open() {
    return testing::wait_until([&] { return windows->dialogs_open() == 1; });
  }
};

// A page that asks in a loop gets one dialog: while it is open, every other ask, of that page or another,
// for the same question or another, is refused at once, with a text that says why.
TEST_F(AskTest, OneQuestionAtATimeAndEveryOtherAskIsRefusedAtOnce) {
  windows->hold_dialogs();
  auto first = ask(lend);
  ASSERT_TRUE(one_dialog_open());
  const AskedBy others[] = {
      lend,
      asked_by("http://127.0.0.1:5000/chat", "run-token srv1", "team_import_local"),
      asked_by("http://127.0.0.1:8765/", "", "local_net"),
  };
  for (const auto& other : others) EXPECT_EQ(said(ask(other).get()), "refused: " + std::string(kQuestionOpenText));
  const AskedBy folder = asked_by("http://127.0.0.1:8765/", "", "pick_folder");
  EXPECT_EQ(runtime.block_on(choose_folder(app, folder, "Kies een map")),
            std::unexpected(std::string(kQuestionOpenText)));
  EXPECT_EQ(windows->dialogs().size(), 1u);
  EXPECT_TRUE(windows->picker_titles().empty());

  ASSERT_TRUE(windows->answer_held_dialog(true));
  EXPECT_EQ(said(first.get()), "yes");
  // Answered, the next question is shown.
  auto next = ask(others[2]);
  ASSERT_TRUE(one_dialog_open());
  ASSERT_TRUE(windows->answer_held_dialog(false));
  EXPECT_EQ(said(next.get()), "no");
}

// After a no, the same page's same question is refused without a dialog for a while; a page on another
// address of the same origin is the same page. Other questions, other pages, and a yes hold nothing back.
TEST_F(AskTest, ANoHoldsBackThatPagesQuestionForAWhile) {
  windows->answer_confirm(false);
  EXPECT_EQ(said(ask(lend).get()), "no");
  const std::string held = "refused: " + held_back_text(kHoldAfterNo);
  struct Case {
    const char* name;
    AskedBy who;
    std::string answer;
  } cases[] = {
      {"same page, same question", lend, held},
      {"same page at another address", asked_by("http://127.0.0.1:5000/other?x=1#y", "run-token srv1", "compute_share"),
       held},
      // "localhost" is 127.0.0.1 here as in the page's rights: the page cannot ask again under its other name.
      {"same page under the name localhost", asked_by("http://LOCALHOST:5000/chat", "run-token srv1", "compute_share"),
       held},
      {"same page, another question", asked_by("http://127.0.0.1:5000/chat", "run-token srv1", "team_import_local"),
       "no"},
      {"another server's page on the same address", asked_by("http://127.0.0.1:5000/chat", "run-token srv2", "compute_share"),
       "no"},
      {"another page", asked_by("http://127.0.0.1:8765/", "", "compute_share"), "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(ask(c.who).get()), c.answer) << c.name;
  EXPECT_EQ(windows->dialogs().size(), 4u);
  EXPECT_EQ(held_back_text(kHoldAfterNo), "Je zei net nee op deze vraag; Kavelo stelt haar de eerste 30 seconden niet "
                                          "opnieuw.");

  windows->answer_confirm(true);
  const AskedBy engine = asked_by("http://127.0.0.1:8765/", "", "local_net");
  EXPECT_EQ(said(ask(engine).get()), "yes");
  EXPECT_EQ(said(ask(engine).get()), "yes");
  EXPECT_EQ(windows->dialogs().size(), 6u);

  // Once the hold has passed, the page is asked again.
  app.state<PersonQuestions>()->hold = std::chrono::milliseconds(50);
  windows->answer_confirm(false);
  EXPECT_EQ(said(ask(engine).get()), "no");
  EXPECT_EQ(said(ask(engine).get()), "refused: " + held_back_text(std::chrono::milliseconds(50)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(said(ask(engine).get()), "no");
  EXPECT_EQ(windows->dialogs().size(), 8u);
}

// The program's work that waits on the pool for blocking work (folder scans, external programs) goes on while
// a question waits for the person, however long.
TEST_F(AskTest, AWaitingQuestionHoldsNoThread) {
  windows->hold_dialogs();
  auto open = ask(lend);
  ASSERT_TRUE(one_dialog_open());
  auto blocking = asio::co_spawn(runtime.io(), run_blocking(runtime, [] { return 7; }), asio::use_future);
  ASSERT_EQ(blocking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocking.get(), 7);
  auto task = asio::co_spawn(runtime.io(), sleep_for(std::chrono::milliseconds(1)), asio::use_future);
  EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(windows->answer_held_dialog(false));
  EXPECT_EQ(said(open.get()), "no");
}

// Without a window system to ask in, the answer is no.
TEST_F(AskTest, WithoutAWindowSystemTheAnswerIsNo) {
  AppHandle bare = testing::make_test_app(nullptr, &runtime);
  EXPECT_EQ(said(runtime.block_on(ask_person(bare, lend, question))), "no");
}

}  // namespace
}  // namespace kavelo
