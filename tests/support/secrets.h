// The secrets the tests hand to the programs, and the record of what the
// programs printed and logged during the suite, which the check
// security.no_secret_in_output (tests/security) scans for them at its end.
//
// A test that gives a program a node key, a realtime API key, an owner
// password, a proxy password or an access token takes it from kSecrets, or
// registers its own with RegisterSecret (a key a server issues during the
// test, say). Helpers that capture a program's output (program.h, the
// agent tests' LogCapture, the devhub program tests) pass what they captured
// to RecordOutput; everything a test program itself writes to standard error
// (log lines of the code under test, children that inherit it) is recorded
// whole by stderr_capture.cc, which every talvoro_test program links.
//
// The record goes to the directory named by TALVORO_TEST_OUTPUT_DIR (the
// test presets set it to test-output in the build tree). Without the
// variable nothing is recorded.
#pragma once

#include <string_view>

namespace talvoro::testing {

// Long and odd enough to appear nowhere by chance; letters, digits and '-'
// only, so that every carrier passes them unchanged (URL user information,
// tinyproxy's configuration, JSON, YAML, headers, %q).
inline constexpr std::string_view kNodeKey = "nodekey-Vq7Z3wXk-s3cret";
inline constexpr std::string_view kRealtimeAPIKey = "sk-realtime-Jm4Tq9Lp-s3cret";
inline constexpr std::string_view kOwnerPassword = "pw-owner-Hd5mR2xQ-s3cret";
inline constexpr std::string_view kProxyPassword = "pw-proxy-Gc2nW8yB-s3cret";
inline constexpr std::string_view kAccessToken = "tok-access-Bz6kN1vF-s3cret";

struct NamedSecret {
  std::string_view what;
  std::string_view value;
};

inline constexpr NamedSecret kSecrets[] = {
    {"node key", kNodeKey},
    {"realtime API key", kRealtimeAPIKey},
    {"owner password", kOwnerPassword},
    {"proxy password", kProxyPassword},
    {"access token", kAccessToken},
};

// The environment variable that names the record's directory.
inline constexpr const char* kOutputDirVariable = "TALVORO_TEST_OUTPUT_DIR";

// Adds text to the record, labelled with the running test and origin (a few
// words: "talvoro-node stderr"). Safe from any thread.
void RecordOutput(std::string_view origin, std::string_view text);

// Adds a secret the test made or received to the list the check looks for.
// Values shorter than 8 bytes are refused (they would match by chance).
void RegisterSecret(std::string_view what, std::string_view value);

}  // namespace talvoro::testing
