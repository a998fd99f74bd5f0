// The emulator of a cross build (qemu-user for the arm64 build on an amd64
// machine). CMake runs the test programs through it; a program of the build
// that a test starts (talvoro-node, the hub) needs it too, since the kernel
// cannot run it and no binfmt handler is assumed. Programs of the machine
// (sleep, sh) and scripts run as they are. In a native build nothing changes.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace talvoro::testing {

// The emulator's path: CMake's CMAKE_CROSSCOMPILING_EMULATOR, empty when
// the build is native.
inline std::string TestEmulator() {
#ifdef TALVORO_TEST_EMULATOR
  return TALVORO_TEST_EMULATOR;
#else
  return {};
#endif
}

// The ELF machine field of the file, 0 when it is not an ELF file.
inline uint16_t ElfMachine(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::array<unsigned char, 20> head{};
  if (!f.read(reinterpret_cast<char*>(head.data()), head.size())) return 0;
  if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return 0;
  // e_machine at offset 18, in the file's byte order (EI_DATA: 1 little).
  return head[5] == 1 ? static_cast<uint16_t>(head[18] | head[19] << 8)
                      : static_cast<uint16_t>(head[18] << 8 | head[19]);
}

// argv as it must be started: behind the emulator when argv[0] is a program
// for the machine this test program was built for (under qemu, /proc/self/exe
// is the emulated program) and the build is a cross build.
inline std::vector<std::string> EmulatedArgv(std::vector<std::string> argv) {
  const std::string emulator = TestEmulator();
  if (emulator.empty() || argv.empty()) return argv;
  const uint16_t own = ElfMachine("/proc/self/exe");
  if (own == 0 || ElfMachine(argv[0]) != own) return argv;
  argv.insert(argv.begin(), emulator);
  return argv;
}

}  // namespace talvoro::testing
