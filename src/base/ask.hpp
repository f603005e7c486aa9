// Questions put to the person in the program's own dialogs, on behalf of a page that asked: may this
// computer's chats go to a server, may its models be lent, may it pair with another computer, which folder.
// The page decides when it asks, so the person's answer must not be one the page can bring about:
// - one question is shown at a time, the dialogs that pages open included (the application's QuestionPlace);
//   any other ask while one is open is refused at once;
// - after a no, the same page's same question is refused without a dialog for kHoldAfterNo;
// - the dialogs have the safe answer as their default and take no key that was already down when they got
//   the keyboard (the window system's part);
// - waiting for the answer holds no thread.
#pragma once
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Who asks what: the asking page (the origin of its address, so that its other addresses ask as the same
// page, and the server that served it) and its question (the command that asks).
struct AskedBy {
  std::string page;
  std::string question;
  auto operator<=>(const AskedBy&) const = default;
};
AskedBy asked_by(std::string_view page_url, std::string_view served_by, std::string question);

inline constexpr std::chrono::seconds kHoldAfterNo{30};
inline constexpr std::string_view kQuestionOpenText =
    "Er staat al een vraag van Kavelo open; beantwoord die eerst en probeer het daarna opnieuw.";
// "Je zei net nee op deze vraag; …" with the seconds that a no holds it back.
std::string held_back_text(std::chrono::steady_clock::duration hold);

// The registered state: until when a no holds back each page's question.
struct PersonQuestions {
  std::mutex m;
  std::map<AskedBy, std::chrono::steady_clock::time_point> held_back;
  std::chrono::steady_clock::duration hold = kHoldAfterNo;  // tests shorten it
};

// The person's yes or no, or why the question was not put (another one is open, or a no holds it back).
// Without a runtime, a window system or the state, or when the dialog cannot be shown, the answer is no.
Task<std::expected<bool, std::string>> ask_person(AppHandle app, AskedBy who, MessageDialog dialog);
// The folder the person chose, none when they cancelled (a no); otherwise as ask_person.
Task<std::expected<std::optional<std::string>, std::string>> choose_folder(AppHandle app, AskedBy who,
                                                                          std::string title);

}  // namespace kavelo
