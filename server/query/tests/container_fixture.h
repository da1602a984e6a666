// Tests over real containers: a folder and a registry of the test's own, the
// server state (the page cache that child containers keep their pages in),
// and a scratch child container with its level open, as the infobase object
// wires one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "server/store/child_container.h"
#include "testing/scoped_env.h"
#include "testing/server_state_scope.h"
#include "testing/temp_dir.h"

namespace kelto::query::testing {

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KELTO_REGISTRY_DIR", dir_.path() + "/registry");
    env_.Set("TEMP", dir_.path());
    env_.Set("TMP", std::nullopt);
    env_.Set("KELTO_USABLE_RAM", std::to_string(uint64_t{1} << 30));
    state_.emplace();
    scratch_.emplace();
    scratch_->Begin();
  }
  void TearDown() override {
    scratch_.reset();
    state_.reset();
  }

  store::ChildContainer& scratch() { return *scratch_; }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

 private:
  kelto::testing::TempDir dir_{"kelto_query"};
  kelto::testing::ScopedEnv env_;                           // put back before the folder goes
  std::optional<kelto::testing::ServerStateScope> state_;  // taken down last but the folder
  std::optional<store::ChildContainer> scratch_;            // goes before the state
};

}  // namespace kelto::query::testing
