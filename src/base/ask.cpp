#include "src/base/ask.hpp"

#include <exception>

namespace kavelo {

Task<bool> ask_person(const AppHandle& app, std::function<bool()> ask) {
  if (!app.has_runtime()) co_return false;
  bool yes = false;
  try {
    yes = co_await run_blocking(app.runtime(), std::move(ask));
  } catch (const std::exception&) {
    yes = false;
  }
  co_return yes;
}

}  // namespace kavelo
