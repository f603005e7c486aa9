/*
 * Puts one question at a time to the person for an asking page, and waits for the answer in a
 * coroutine. take_place checks the shared PersonQuestions state under its mutex, then takes the
 * application's single QuestionPlace. It wraps both in a Place, whose give_back frees the slot
 * and, after a no, holds back that asker. ask_person and choose_folder only wrap the window
 * system's confirm or pick_folder in put.
 */
#include "src/base/ask.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/url.hpp"
#include "src/base/page.hpp"

namespace kavelo {
namespace {

using Clock = std::chrono::steady_clock;

// The one place of an open question, taken for an asker and given back when the answer came (or when the
// task waiting for it ended without one).
class Place {
 public:
  Place(std::shared_ptr<PersonQuestions> questions, std::shared_ptr<QuestionPlace> place, AskedBy who)
      : questions_(std::move(questions)), place_(std::move(place)), who_(std::move(who)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // Still set only when no answer came, as when the awaiting task is destroyed: the slot is freed
  // with no hold. After give_back has run, questions_ is empty and this does nothing.
  ~Place() {
    if (questions_) give_back(false);
  }

  void give_back(bool said_no) {
    std::lock_guard lock(questions_->m);
    place_->give_back();
    // With the default hold of 30 seconds, the same page and question are refused for 30 seconds
    // from now.
    if (said_no) questions_->held_back[who_] = Clock::now() + questions_->hold;
    questions_.reset();
  }

 private:
  std::shared_ptr<PersonQuestions> questions_;
  std::shared_ptr<QuestionPlace> place_;
  AskedBy who_;
};

std::expected<std::unique_ptr<Place>, std::string> take_place(std::shared_ptr<PersonQuestions> questions,
                                                               std::shared_ptr<QuestionPlace> place, const AskedBy& who) {
  std::lock_guard lock(questions->m);
  const auto now = Clock::now();
  // Holds that have expired are dropped first, so an entry ending exactly now no longer refuses,
  // and the map keeps only live holds.
  std::erase_if(questions->held_back, [&](const auto& entry) { return entry.second <= now; });
  // Checked before taking the slot, so a held-back asker never occupies it.
  if (questions->held_back.contains(who)) return std::unexpected(held_back_text(questions->hold));
  if (!place->take()) return std::unexpected(std::string(kQuestionOpenText));
  return std::make_unique<Place>(std::move(questions), std::move(place), who);
}

// Puts one question through the window system's `show` and waits for its answer without holding a thread.
template <class T>
Task<std::expected<T, std::string>> put(AppHandle app, AskedBy who, std::function<void(std::function<void(T)>)> show,
                                        bool (*is_no)(const T&)) {
  auto questions = app.state<PersonQuestions>();
  // T{} is the no answer: false for a confirm, no folder for a pick. No dialog is shown and no
  // hold is set.
  if (!app.has_runtime() || !app.has_windows() || !questions) co_return T{};
  auto place = take_place(std::move(questions), app.question_place(), who);
  if (!place) co_return std::unexpected(place.error());
  // show is only called from here, so the callers' null windows pointer is never used.
  auto answered = await_answer<T>(std::move(show));
  T answer = co_await std::move(answered);
  (*place)->give_back(is_no(answer));
  co_return answer;
}

}  // namespace

AskedBy asked_by(std::string_view page_url, std::string_view served_by, std::string question) {
  std::string page(page_url);
  // Only addresses with an authority are reduced to their origin; any other address is kept whole.
  if (auto url = parse_url(page_url); url && url->has_authority())
    if (auto origin = page_origin(page_url)) page = std::move(*origin);
  return {fmt::format("{} {}", page, served_by), std::move(question)};
}

std::string held_back_text(Clock::duration hold) {
  // duration_cast truncates, so a hold of 29.9 seconds reads as 29.
  return fmt::format("Je zei net nee op deze vraag; Kavelo stelt haar de eerste {} seconden niet opnieuw.",
                     std::chrono::duration_cast<std::chrono::seconds>(hold).count());
}

Task<std::expected<bool, std::string>> ask_person(AppHandle app, AskedBy who, MessageDialog dialog) {
  WindowSystem* windows = app.has_windows() ? &app.windows() : nullptr;
  std::function<void(std::function<void(bool)>)> show = [windows, dialog = std::move(dialog)](auto answered) {
    windows->confirm(dialog, std::move(answered));
  };
  // A false answer counts as a no and starts a hold.
  auto asked = put<bool>(std::move(app), std::move(who), std::move(show), [](const bool& yes) { return !yes; });
  co_return co_await std::move(asked);
}

Task<std::expected<std::optional<std::string>, std::string>> choose_folder(AppHandle app, AskedBy who,
                                                                          std::string title) {
  using Chosen = std::optional<std::string>;
  WindowSystem* windows = app.has_windows() ? &app.windows() : nullptr;
  std::function<void(std::function<void(Chosen)>)> show = [windows, title = std::move(title)](auto chosen) {
    windows->pick_folder(title, std::move(chosen));
  };
  // A cancelled pick gives no folder, which counts as a no like a refused confirm.
  auto asked = put<Chosen>(std::move(app), std::move(who), std::move(show),
                           [](const Chosen& folder) { return !folder.has_value(); });
  co_return co_await std::move(asked);
}

}  // namespace kavelo
