// A program that the command-line Transform runs in the tests: copies the
// file named by its first argument to its second and ends with the exit code
// its third argument gives (0 without one).
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary);
  if (!in || !out) return 2;
  out << in.rdbuf();
  return argc > 3 ? std::atoi(argv[3]) : 0;
}
