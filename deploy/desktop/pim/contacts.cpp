// `contacts`: look people up by name, else by e-mail address, else by a walk over every contact that
// matches organisation names and e-mail addresses.
#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {
namespace {

// Used when `--limit` is not given.
constexpr std::int64_t default_limit = 25;

// Turns each newline into ", " and keeps every other byte, so "1 Main St\nSpringfield" becomes "1
// Main St, Springfield".
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += ", ";
    else
      out += c;
  }
  return out;
}

}  // namespace

void write_contact(AnswerText& out, const Contact& contact) {
  // The name takes a space only when both parts are non-empty: given "Ann" with no family name
  // gives "Ann", not "Ann ".
  const std::string given = contact.given_name.value_or(""), family = contact.family_name.value_or("");
  std::string name = given;
  if (!given.empty() && !family.empty()) name += ' ';
  name += family;
  json record{{"name", name}};
  // An empty organisation or job title is left out, the same as an absent one.
  if (const std::string organization = contact.organization_name.value_or(""); !organization.empty())
    record["organization"] = organization;
  if (const std::string job = contact.job_title.value_or(""); !job.empty()) record["job_title"] = job;
  // Passes each stored text to `entries` unchanged.
  const auto same = [](const std::string& text) -> const std::string& { return text; };
  out.object(record, {{"emails", [&] { out.entries(contact.email_addresses, same); }},
                      {"phones", [&] { out.entries(contact.phone_numbers, same); }},
                      {"addresses", [&] {
                         // A postal address is formatted first, then folded onto one line.
                         out.entries(contact.postal_addresses, [](const PostalAddress& address) {
                           return one_line(format_postal_address(address));
                         });
                       }}});
}

void visitContact(const Contact& contact, bool& stop, VisitorState& state) {
  std::string text = contact.organization_name.value_or("");
  contact.email_addresses.each([&](const std::string& address) {
    text += " " + address;
    return true;
  });
  if (state.query.found_in(lower(text))) {
    state.keep(contact);
    ++state.found;
  }
  // Checked after every contact, matched or not, so the walk ends as soon as `limit` matches are
  // kept.
  if (state.found >= state.limit) stop = true;
}

Answer contacts_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_contact_store();
  if (auto refused = ensureAccess(platform, *store, waits)) return *refused;

  const std::string query = arg(args, "--query").value_or("");
  const std::int64_t limit = integer_option(args, "--limit", default_limit);
  AnswerText out;
  out.object(json::object(), {{"contacts", [&] {
                                 out.list([&](const std::function<void()>& next) {
                                   // An empty query answers with an empty list and asks the store
                                   // nothing.
                                   if (query.empty()) return;
                                   // The first `limit` contacts found are written as they are found, none held;
                                   // a step that finds any ends the look-up. A failed look-up counts as one
                                   // that found nothing, a walk that fails part way keeps what it found.
                                   std::int64_t found = 0;
                                   const std::function<void(const Contact&)> keep = [&](const Contact& contact) {
                                     // `found` counts every contact offered, even past `limit`,
                                     // but only the first `limit` are written, each after a call
                                     // to `next`.
                                     if (found++ >= limit) return;
                                     next();
                                     write_contact(out, contact);
                                   };
                                   const FoundContact search = [&](const Contact& contact) {
                                     keep(contact);
                                     // Answering false once `limit` is reached ends the store's
                                     // look-up.
                                     return found < limit;
                                   };
                                   (void)store->contacts_matching_name(query, search);
                                   // The e-mail look-up runs only when the name look-up found
                                   // nothing and the query holds an "@".
                                   if (found == 0 && contains(query, "@"))
                                     (void)store->contacts_matching_email(query, search);
                                   if (found == 0) {
                                     // The walk compares against the lower-cased query and reports
                                     // its matches through the same `keep`.
                                     VisitorState state{Pattern(lower(query)), keep, limit};
                                     (void)store->enumerate_contacts([&](const Contact& contact, bool& stop) {
                                       visitContact(contact, stop, state);
                                     });
                                   }
                                 });
                               }}});
  return out;
}

}  // namespace kavelo::pim
