// One line of a multi-step command's report (`StepReport`) and its JSON form. The server service commands
// and team mode's joins and compute sharing all report this way, so the pages show every step the same.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kavelo {

struct StepReport {
  std::string label;   // what the step is about
  std::string detail;  // its outcome, or the system's error text
  bool ok = false;
  bool operator==(const StepReport&) const = default;
};

// One object per step, members in key order: {"detail":…,"label":…,"ok":…}.
nlohmann::json steps_to_json(const std::vector<StepReport>& steps);

// The steps that failed, each "label: detail", joined with " · "; empty when none failed.
std::string failed_steps_text(const std::vector<StepReport>& steps);

}  // namespace kavelo
