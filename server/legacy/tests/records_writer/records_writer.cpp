// legacy_records_writer <records> <infobase>: writes a 3.x infobase with the
// levels Normal (50), Book (1) and Chapter (2), the reserved class items and
// the records of the list with their index. The list holds one record a
// line: its key as numbers joined by points, a tab, its level id, a tab and
// its text. Exit code 0, or 1 with the failure on stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/srvutil/server_error.h"
#include "server/legacy/tests/v3_test_infobase.h"
#include "server/legacy/tests/v3_test_records.h"
#include "testing/server_state_scope.h"

using namespace kelto::legacy;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: legacy_records_writer <records> <infobase>\n");
    return 1;
  }
  kelto::testing::ServerStateScope state;
  std::ifstream in(argv[1]);
  std::vector<testing::TestRecord> records;
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    testing::TestRecord r;
    std::stringstream key(line.substr(0, a));
    std::string part;
    while (std::getline(key, part, '.')) r.key.push_back(static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 10)));
    r.level = static_cast<uint32_t>(std::strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    r.text = line.substr(b + 1);
    records.push_back(std::move(r));
  }
  try {
    testing::TestInfobase ib;
    ib.title = "Records";
    ib.levels = {{"Normal", 50}, {"Book", 1}, {"Chapter", 2}};
    const std::string path = testing::MakeTestInfobase(argv[2], ib);
    testing::AddTestRecords(path, records);
  } catch (const kelto::srv::ServerError& e) {
    std::fprintf(stderr, "legacy_records_writer: %s\n", e.text());
    return 1;
  }
  return 0;
}
