// Test support: environment variables changed for a scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto::testing {

// Sets or removes environment variables, and puts each back as it was when
// the object goes (the last change first, so that a variable changed twice
// ends as it began).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or removes it when the value is empty (nullopt).
  void Set(const std::string& name, std::optional<std::string> value);
  // Leaves the variable as it is, to be put back so when the object goes.
  void Keep(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // name, value before
};

}  // namespace kelto::testing
