// A fake `docker` for the tests and benchmarks of the grid job runner that
// need no container engine. Built as a program named `docker` in a directory
// of its own, which the tests put first on PATH.
//
// `docker run ... -v DIR:/job IMAGE --input /job/input.json --output
// /job/output.json` plays the worker on the host: it maps /job to DIR, reads
// the input and, unless told otherwise, writes {"echo": <input>,
// "inputText": <the file's text>, "inputMode": <its permission bits in
// octal>, "dirEntries": <the names in DIR, sorted>} to the output and exits
// 0. Members of an input object steer it:
//   "argsTo": "PATH"      write the argument vector as a JSON array to PATH
//   "startedTo": "PATH"   create PATH once running (to wait for the start)
//   "waitFor": "PATH"     wait until PATH exists (at most a minute)
//   "touch": "NAME"       create the file NAME in DIR
//   "stderr": "text"      write the text to standard error
//   "fillMiB": n          write n MiB of data to the file "fill" in DIR, a MiB
//                         at a time (flushed after each), before the rest
//   "sleepSeconds": n     sleep n seconds (then carry on)
//   "exitStatus": n       exit with status n, writing no output
//   "noOutput": true      exit 0 without writing the output
//   "rawOutput": "text"   write exactly this text as the output
//   "outputSize": n       write an output of n bytes that holds nothing but
//                         holes (a sparse file, like `truncate -s`)
//   "psFinds": true or "ID"  leave a container behind for the engine commands
//                         below: while running, the file ID.json in the
//                         state directory records it (ID "fa4ec0de" for true)
//                         as `docker inspect` shows it, with DIR mounted at
//                         /job
//
// Every other command (ps, inspect, kill, rm, ...) appends its argument
// vector as one JSON line to the file named by FAKE_DOCKER_LOG, when that is
// set. The containers are the records in the state directory, FAKE_DOCKER_STATE
// or else "fake-docker-state" in the temporary directory; a test may add its
// own: the file ID.json holds the container ID as `inspect` shows it (its
// "Id" may say otherwise, as an engine that cannot be trusted would). `ps`
// prints the ID of every container, and `ps --filter volume=X` of each
// container with a mount whose source or destination is X (the real engine
// matches both); `inspect` prints the JSON array of the given containers
// that exist, or with `--format '{{.Id}} {{json .Mounts}}'` (no other) one
// line for each, and exits 1 when one does not; `rm` removes their records.
// Everything else exits 0.
//   FAKE_DOCKER_DESKTOP=current or old  speak as Docker Desktop does: a
//                         container that a run leaves records the source of
//                         a Windows drive path DIR as Desktop's virtual
//                         machine names it, /run/desktop/mnt/host/c/... (or,
//                         with old, /host_mnt/c/...), and `ps --filter
//                         volume=X` matches only that form, as its engine
//                         does
// Two more variables steer these commands:
//   FAKE_DOCKER_SLOW="CMD=SECONDS,..."  CMD (ps, inspect, kill, rm) sleeps
//                         that long first, as a busy engine answers
//   FAKE_DOCKER_DENY="CMD,..."  CMD (kill, rm) fails for every container:
//                         "permission denied" on standard error, exit 1
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_docker_os.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using talvoro::testing::FakeDockerEnv;

// Paths and names are UTF-8 text here, whatever the system's own encoding.
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string TextOf(const fs::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path StateDir() {
  if (const auto dir = FakeDockerEnv("FAKE_DOCKER_STATE"); dir && !dir->empty()) return PathOf(*dir);
  return fs::temp_directory_path() / "fake-docker-state";
}

// The container id a run's input asks to leave behind, or "".
std::string ContainerID(const Json& input) {
  if (!input.is_object()) return {};
  auto it = input.find("psFinds");
  if (it == input.end()) return {};
  if (*it == true) return "fa4ec0de";
  return it->is_string() ? it->get<std::string>() : std::string();
}

// The containers as ID and record.
std::vector<std::pair<std::string, Json>> Containers() {
  std::vector<std::pair<std::string, Json>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(StateDir(), ec)) {
    Json c = Json::parse(Slurp(e.path()), nullptr, false);
    if (c.is_object()) out.emplace_back(TextOf(e.path().stem()), std::move(c));
  }
  // In the order of their ids, so that what `ps` prints is always the same.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The comma-separated words of the variable name.
std::vector<std::string> Words(const char* name) {
  std::vector<std::string> out;
  std::stringstream in(FakeDockerEnv(name).value_or(""));
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::string Member(const Json& input, const char* name) {
  if (!input.is_object()) return {};
  auto it = input.find(name);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host directory mounted at /job ("-v DIR:/job"), or "".
std::string JobDir(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& v = args[i + 1];
    const std::string suffix = ":/job";
    if (args[i] == "-v" && v.size() > suffix.size() &&
        v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return v.substr(0, v.size() - suffix.size());
    }
  }
  return {};
}

// The source of a bind mount of dir as the engine reports it: dir, or with
// FAKE_DOCKER_DESKTOP set and a drive path "C:\x\y",
// "/run/desktop/mnt/host/c/x/y" ("/host_mnt/c/x/y" for old).
std::string EngineSource(const std::string& dir) {
  const std::string desktop = FakeDockerEnv("FAKE_DOCKER_DESKTOP").value_or("");
  const bool drive = dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) &&
                     dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
  if (desktop.empty() || !drive) return dir;
  std::string rest = dir.substr(3);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(dir[0])));
  return (desktop == "old" ? "/host_mnt/" : "/run/desktop/mnt/host/") + std::string(1, letter) +
         (rest.empty() ? "" : "/" + rest);
}

int Run(const std::vector<std::string>& args) {
  const std::string dir = JobDir(args);
  if (dir.empty()) {
    std::cerr << "fake docker: no -v DIR:/job\n";
    return 125;
  }
  const std::string text = Slurp(PathOf(dir + "/input.json"));
  const Json input = Json::parse(text, nullptr, false);
  if (input.is_discarded()) {
    std::cerr << "fake docker: input is not JSON\n";
    return 1;
  }
  if (auto path = Member(input, "argsTo"); !path.empty()) WriteText(PathOf(path), Json(args).dump());
  if (auto path = Member(input, "startedTo"); !path.empty()) WriteText(PathOf(path), "");
  if (auto name = Member(input, "touch"); !name.empty()) WriteText(PathOf(dir + "/" + name), "");
  if (auto it = input.find("fillMiB"); it != input.end() && it->is_number()) {
    std::ofstream fill(PathOf(dir + "/fill"), std::ios::binary);
    const std::string mib(std::size_t{1} << 20, 'f');
    for (int64_t i = 0; i < it->get<int64_t>() && fill; ++i) fill.write(mib.data(), mib.size()).flush();
  }
  if (auto path = Member(input, "waitFor"); !path.empty()) {
    std::error_code ec;
    for (int i = 0; i < 6000 && !fs::exists(PathOf(path), ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (auto err = Member(input, "stderr"); !err.empty()) std::cerr << err << std::flush;
  // A container run with --rm is gone when its run ends by itself.
  struct Record {
    fs::path path;
    ~Record() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } record;
  if (const std::string id = ContainerID(input); !id.empty()) {
    fs::create_directories(StateDir());
    record.path = StateDir() / PathOf(id + ".json");
    WriteText(record.path,
              Json{{"Id", id},
                   {"Mounts",
                    {{{"Type", "bind"}, {"Source", EngineSource(dir)}, {"Destination", "/job"}}}}}
                  .dump());
  }
  if (input.is_object()) {
    if (auto it = input.find("sleepSeconds"); it != input.end() && it->is_number()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(it->get<double>()));
    }
    if (auto it = input.find("exitStatus"); it != input.end() && it->is_number()) {
      // As the system reports it: Windows passes all 32 bits on.
      return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(it->get<double>())));
    }
    if (auto it = input.find("noOutput"); it != input.end() && *it == true) return 0;
    if (auto it = input.find("outputSize"); it != input.end() && it->is_number()) {
      WriteText(PathOf(dir + "/output.json"), "");
      fs::resize_file(PathOf(dir + "/output.json"), it->get<std::uintmax_t>());
      return 0;
    }
    if (auto it = input.find("rawOutput"); it != input.end() && it->is_string()) {
      WriteText(PathOf(dir + "/output.json"), it->get<std::string>());
      return 0;
    }
  }
  // The permission bits, 0 when the file cannot be asked (on Windows what
  // the C runtime makes of the read-only attribute).
  std::error_code mode_ec;
  const fs::perms perms = fs::status(PathOf(dir + "/input.json"), mode_ec).permissions();
  const bool known = !mode_ec && perms != fs::perms::unknown;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", known ? static_cast<unsigned>(perms & fs::perms::mask) : 0u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(PathOf(dir))) {
    entries.push_back(TextOf(e.path().filename()));
  }
  std::sort(entries.begin(), entries.end());
  WriteText(PathOf(dir + "/output.json"), Json{{"echo", input},
                                       {"inputText", text},
                                       {"inputMode", mode},
                                       {"dirEntries", entries}}
                                      .dump());
  return 0;
}

int Other(const std::vector<std::string>& args) {
  if (const auto log = FakeDockerEnv("FAKE_DOCKER_LOG")) {
    std::ofstream(PathOf(*log), std::ios::app) << Json(args).dump() << "\n";
  }
  for (const auto& w : Words("FAKE_DOCKER_SLOW")) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos && w.substr(0, eq) == args[0]) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(w.substr(eq + 1))));
    }
  }
  const auto denied = Words("FAKE_DOCKER_DENY");
  if (std::find(denied.begin(), denied.end(), args[0]) != denied.end()) {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind("--", 0) == 0) continue;
      std::cerr << "Error response from daemon: cannot " << args[0] << " container \"" << args[i]
                << "\": permission denied\n";
    }
    return 1;
  }
  if (args[0] == "ps") {
    const std::string prefix = "volume=";
    if (std::find(args.begin(), args.end(), "--filter") == args.end()) {
      for (const auto& [id, c] : Containers()) std::cout << id << "\n";
    }
    for (const auto& a : args) {
      if (a.rfind(prefix, 0) != 0) continue;
      const std::string path = a.substr(prefix.size());
      for (const auto& [id, c] : Containers()) {
        for (const auto& m : c.value("Mounts", Json::array())) {
          if (m.value("Source", "") == path || m.value("Destination", "") == path) {
            std::cout << id << "\n";
            break;
          }
        }
      }
    }
    return 0;
  }
  if (args[0] == "inspect") {
    Json found = Json::array();
    std::string lines;
    std::string format;
    int status = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind("--", 0) == 0) {
        if (args[i] == "--format" && i + 1 < args.size()) format = args[i + 1];
        ++i;  // --type container, --format F
        continue;
      }
      const Json c = Json::parse(Slurp(StateDir() / PathOf(args[i] + ".json")), nullptr, false);
      if (c.is_object()) {
        found.push_back(c);
        lines += c.value("Id", "") + " " + c.value("Mounts", Json()).dump() + "\n";
      } else {
        std::cerr << "Error: No such object: " << args[i] << "\n";
        status = 1;
      }
    }
    if (format.empty()) {
      std::cout << found.dump(4) << "\n";
    } else if (format == "{{.Id}} {{json .Mounts}}") {
      std::cout << lines;
    } else {
      std::cerr << "fake docker: no such format: " << format << "\n";
      return 125;
    }
    return status;
  }
  if (args[0] == "rm") {
    for (size_t i = 1; i < args.size(); ++i) {
      std::error_code ec;
      if (args[i].rfind("--", 0) != 0) fs::remove(StateDir() / PathOf(args[i] + ".json"), ec);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all = talvoro::testing::FakeDockerStart(argc, argv);
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  if (args.empty()) return 125;
  return args[0] == "run" ? Run(args) : Other(args);
}
