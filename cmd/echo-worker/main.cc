// echo-worker: the worker of the "echo.v1" job type, packaged as the image
// talvoro/echo-worker:0.1.0. It meets the worker contract:
//
//   echo-worker --input /job/input.json --output /job/output.json
//
// reads the input, writes {"echo": <input>} to the output and exits 0. Bad
// arguments or an input that is not JSON end with a message on standard
// error and status 2 or 1.
//
// A few members of an input object steer it, so that tests and demos can
// make it fail or hang on purpose:
//   "stderr": "text"   write the text to standard error first
//   "sleepSeconds": n  then sleep n seconds
//   "exitStatus": n    exit with status n without writing any output
//   "noOutput": true   exit 0 without writing any output
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

int Usage(const std::string& why) {
  std::cerr << "echo-worker: " << why << "\nusage: echo-worker --input FILE --output FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input_path, output_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--input" || arg == "--output") && i + 1 < argc) {
      (arg == "--input" ? input_path : output_path) = argv[++i];
    } else {
      return Usage("unexpected argument " + arg);
    }
  }
  if (input_path.empty() || output_path.empty()) return Usage("--input and --output are required");

  std::ifstream in(input_path, std::ios::binary);
  if (!in) {
    std::cerr << "echo-worker: cannot read " << input_path << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const Json input = Json::parse(text.str(), nullptr, false);
  if (input.is_discarded()) {
    std::cerr << "echo-worker: " << input_path << " is not JSON\n";
    return 1;
  }

  if (input.is_object()) {
    if (auto it = input.find("stderr"); it != input.end() && it->is_string()) {
      std::cerr << it->get<std::string>() << std::flush;
    }
    if (auto it = input.find("sleepSeconds"); it != input.end() && it->is_number()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(it->get<double>()));
    }
    if (auto it = input.find("exitStatus"); it != input.end() && it->is_number_integer()) {
      return it->get<int>();
    }
    if (auto it = input.find("noOutput"); it != input.end() && *it == true) return 0;
  }

  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out << Json{{"echo", input}}.dump();
  out.close();
  if (!out) {
    std::cerr << "echo-worker: cannot write " << output_path << "\n";
    return 1;
  }
  return 0;
}
