#include "commands.hpp"

#include <algorithm>
#include <string_view>

#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {

std::optional<Instant> date_option(const Args& args, std::string_view name) {
  const auto value = arg(args, name);
  return value ? parseDateTime(*value) : std::nullopt;
}

std::size_t kept_count(std::int64_t limit, std::size_t available) {
  if (limit <= 0) return 0;
  return static_cast<std::uint64_t>(limit) < available ? static_cast<std::size_t>(limit) : available;
}

namespace {

// The answer with every text made well-formed UTF-8. Creates refuse text that is not, but a store may already
// hold some; printing it with U+FFFD in its place keeps the rest of the answer readable, where the ill-formed
// bytes would turn the whole line into the encode error. Keys are the program's own.
json with_valid_text(json value) {
  if (value.is_string()) {
    if (const auto& text = value.get_ref<const std::string&>(); !is_utf8(text)) value = valid_utf8(text);
  } else if (value.is_structured()) {
    for (json& item : value) item = with_valid_text(std::move(item));
  }
  return value;
}

std::string_view command(const Args& args) { return args.size() >= 2 ? std::string_view(args[1]) : std::string_view(); }

Answer answer(const Args& args, Platform& platform, const Waits& waits) {
  const std::string_view cmd = command(args);
  if (cmd == "status") return status_command(platform);
  if (cmd == "events") return events_command(args, platform, waits);
  if (cmd == "contacts") return contacts_command(args, platform, waits);
  if (cmd == "event-create") return event_create_command(args, platform, waits);
  if (cmd == "reminders-list") return reminders_list_command(args, platform, waits);
  if (cmd == "reminder-create") return reminder_create_command(args, platform, waits);
  return json{{"error", "usage"}, {"usage", usage_text}};
}

std::FILE* answers_out = nullptr;
// What is kept before it is sent on.
constexpr std::size_t answer_block = 64 * 1024;

}  // namespace

bool creates_item(const Args& args) { return command(args) == "event-create" || command(args) == "reminder-create"; }

void write_answers_to(std::FILE* out) { answers_out = out; }

void AnswerText::append(std::string_view piece) {
  if (!answers_out) {
    text_ += piece;
    return;
  }
  if (text_.size() + piece.size() < answer_block) {
    text_ += piece;
    return;
  }
  // A large piece goes on as it is, not copied into the block first.
  std::fwrite(text_.data(), 1, text_.size(), answers_out);
  text_.clear();
  std::fwrite(piece.data(), 1, piece.size(), answers_out);
}

void AnswerText::value(const json& value) {
  // A text that needs no escape is written as it stands: the library's writer takes each byte through its own
  // checks, and an answer may print a text as large as the store many times (a calendar's title with each event).
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '/'; };
    if (std::all_of(text.begin(), text.end(), plain) && is_utf8(text)) {
      append("\"");
      append(text);
      append("\"");
      return;
    }
  }
  append(json_text(with_valid_text(value)));
}

void AnswerText::object(const json& members, const std::map<std::string, std::function<void()>>& more) {
  append("{");
  auto member = members.items().begin();
  auto written = more.begin();
  for (bool first = true; member != members.items().end() || written != more.end(); first = false) {
    if (!first) append(",");
    // The library keeps an object's keys in the same order as the map does.
    if (written == more.end() || (member != members.items().end() && member.key() < written->first)) {
      value(member.key());
      append(":");
      value(member.value());
      ++member;
    } else {
      value(written->first);
      append(":");
      written->second();
      ++written;
    }
  }
  append("}");
}

void AnswerText::list(const std::function<void(const std::function<void()>& next)>& each) {
  append("[");
  bool first = true;
  each([&] {
    if (!first) append(",");
    first = false;
  });
  append("]");
}

std::string Answer::line() && {
  if (written_) return std::move(*written_).line();
  return output_line(with_valid_text(value_));
}

std::string run_line(const Args& args, Platform& platform, const Waits& waits) {
  return answer(args, platform, waits).line();
}

json run(const Args& args, Platform& platform, const Waits& waits) { return json::parse(run_line(args, platform, waits)); }

}  // namespace kavelo::pim
