// Test support: a temporary folder of the test's own.
#pragma once

#include <string>
#include <string_view>

namespace kelto::testing {

// A new, empty folder under the system's temporary folder ("<prefix>-XXXXXX"),
// removed with everything in it when the object goes. Throws
// std::runtime_error when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelto");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(std::string_view name) const;

 private:
  std::string path_;  // the folder, absolute
};

}  // namespace kelto::testing
