/*
 * Turns step reports into the JSON array the pages read, and into the one-line summary of failures
 * used in error texts.
 */
#include "src/services/step_report.hpp"

#include <fmt/format.h>

namespace kavelo {

nlohmann::json steps_to_json(const std::vector<StepReport>& steps) {
  auto out = nlohmann::json::array();
  for (const auto& s : steps) out.push_back({{"label", s.label}, {"detail", s.detail}, {"ok", s.ok}});
  return out;
}

// Example: A ok, B failed with "x", C failed with "y" gives "B: x · C: y".
std::string failed_steps_text(const std::vector<StepReport>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (s.ok) continue;
    if (!out.empty()) out += " · ";
    out += fmt::format("{}: {}", s.label, s.detail);
  }
  return out;
}

}  // namespace kavelo
