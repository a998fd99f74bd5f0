// A fake `nvidia-smi` for the tests of the GPU limits. Built as a program
// named `nvidia-smi` in a directory of its own, which the tests put first on
// PATH. It prints what the test set and ends as the test said:
//   FAKE_NVIDIA_SMI_ANSWER=PATH  the file whose bytes go to standard output,
//                          read at each run (so a test changes the readings
//                          by rewriting it); missing: "no answer set" on
//                          standard error and exit status 9
//   FAKE_NVIDIA_SMI_EXIT=N       exit with status N after printing
//   FAKE_NVIDIA_SMI_LOG=PATH     append the argument vector, one JSON array a
//                          line
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_docker_os.h"

int main(int argc, char** argv) {
  using talvoro::testing::FakeDockerEnv;
  const std::vector<std::string> args = talvoro::testing::FakeDockerStart(argc, argv);
  if (const auto log = FakeDockerEnv("FAKE_NVIDIA_SMI_LOG")) {
    std::ofstream out(*log, std::ios::app | std::ios::binary);
    out << nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump() << "\n";
  }
  const auto answer = FakeDockerEnv("FAKE_NVIDIA_SMI_ANSWER");
  std::ifstream in(answer.value_or(""), std::ios::binary);
  if (!answer || !in) {
    std::cerr << "no answer set\n";
    return 9;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::cout << text.str() << std::flush;
  if (const auto code = FakeDockerEnv("FAKE_NVIDIA_SMI_EXIT")) return std::atoi(code->c_str());
  return 0;
}
