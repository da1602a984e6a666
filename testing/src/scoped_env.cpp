/*
 * Changes environment variables for a scope: each Set first records the old value, and the
 * destructor plays the records back.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>

namespace kelto::testing {

void ScopedEnv::Keep(const std::string& name) {
  const char* old = getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  Keep(name);
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so that a variable changed twice ends with its oldest record.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

}  // namespace kelto::testing
