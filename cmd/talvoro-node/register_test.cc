// register, run as its user runs it, against a loopback stand-in for the API
// server: what goes over the wire, what the file holds, what is printed.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/http_double.h"
#include "tests/support/secrets.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvoro::testing::EnvChanges;
using talvoro::testing::Outcome;
using talvoro::testing::ReadAll;
using talvoro::testing::RunProgram;
using talvoro::testing::TempDir;
using talvoro::testing::kStamp;
using talvoro::testing::HttpDouble;
using talvoro::testing::HttpRequest;
using talvoro::testing::HttpResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// The first test spells this address out again in its expected sign-in body, so the two have to
// change together.
constexpr const char* kEmail = "owner@example.com";
// The expected JSON is put together by plain concatenation, here and for the key and token below.
// A value with a quote or a backslash in it would need escaping there.
const std::string kPassword(talvoro::testing::kOwnerPassword);
const std::string kKey(talvoro::testing::kNodeKey);
const std::string kToken(talvoro::testing::kAccessToken);

// Builds a canned reply for the server double; members other than status and body keep their
// defaults.
HttpResponse Answer(int status, std::string body) {
  HttpResponse a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The file as register writes it; `realtime` is everything from the
// "realtime:" line on.
std::string WantFile(const std::string& api, const std::string& id_and_key_lines,
                 const std::string& modes_lines, const std::string& realtime) {
  // The whole file, compared byte for byte. The name is fixed because Register passes box-1 in
  // each run. The limits and job slots are 0 because register leaves them unset. The id and key
  // arrive as finished lines, since their quoting depends on the value: n-42 stands bare, "0042"
  // does not.
  return "node:\n"
         "    name: box-1\n"
         "    apiUrl: " + api + "\n" + id_and_key_lines + "    modes:\n" + modes_lines +
         "    maxConcurrentJobs: 0\n"
         "    allowGpu: false\n"
         "    allowedJobTypes: []\n"
         "    workingDir: \"\"\n"
         "    limits:\n"
         "        maxCpuPercent: 0\n"
         "        maxGpuPercent: 0\n"
         "        maxGpuTempC: 0\n"
         "        maxPowerWatts: 0\n"
         "        maxJobSeconds: 0\n"
         "        maxDiskMb: 0\n" +
         realtime;
}

// Built from kKey, which therefore has to stay above it: within a file, globals are initialized in
// the order they are written.
const std::string kIdAndKey = "    nodeId: n-42\n    nodeKey: " + kKey + "\n";
// What a run without --realtime writes, whatever the other realtime flags say. The provider here
// is openai_compatible, not the flag's own default qm7.
const std::string kRealtimeOff =
    "realtime:\n"
    "    enabled: false\n"
    "    provider: openai_compatible\n"
    "    baseUrl: http://localhost:11434/v1\n"
    "    apiKey: home-test\n"
    "    models: []\n";

const std::string kListing =
    "Usage of register:\n"
    "  -api string\n"
    "    \tAPI base URL (default \"http://localhost:8091\")\n"
    "  -config string\n"
    "    \tconfig output path (default \"talvoro-node.yaml\")\n"
    "  -email string\n"
    "    \towner email (default \"env@example.com\")\n"
    "  -name string\n"
    "    \tnode name (default \"talvoro-node\")\n"
    "  -password string\n"
    "    \towner password\n"
    "  -realtime\n"
    "    \tserve realtime chat (DRELL lane) and earn TVR\n"
    "  -realtime-api-key string\n"
    "    \tbearer token for the realtime backend (default \"home-test\")\n"
    "  -realtime-base-url string\n"
    "    \tOpenAI-compatible backend: qm7-server (e.g. http://localhost:8080/v1) or ollama"
    " (default \"http://localhost:11434/v1\")\n"
    "  -realtime-models string\n"
    "    \tcomma-separated model ids; empty = auto-discover from the backend's /models\n"
    "  -realtime-provider string\n"
    "    \trealtime backend label (qm7 | openai_compatible) (default \"qm7\")\n";

// The text of the one fatal line in err, after its date and time; "" when
// err is not exactly one log line.
std::string FatalText(const std::string& err) {
  // Static, so that the pattern is compiled once and not on every call.
  static const std::regex stamp(kStamp);
  // The stamp takes 20 characters, the space after the time included, and the closing line feed
  // makes 21. The size is checked first, so that substr and back have something to work on.
  if (err.size() < 21 || !std::regex_match(err.substr(0, 20), stamp) || err.back() != '\n') {
    return "";
  }
  // Drops the 20 characters of the stamp and the final line feed: an err of 25 characters leaves
  // 4. Line feeds further inside stay in the result, so a second log line shows up when the text
  // is compared for equality.
  return err.substr(20, err.size() - 21);
}

// A test starts a server with Serve or ServeUsualAnswers before it calls Register, which takes the
// address from server_. Runs within one test share the directory and, until Serve is called again,
// the server with its list of requests.
class RegisterTest : public ::testing::Test {
 protected:
  // The API server: sign-in and registration answer as told, anything else
  // is 404.
  void Serve(HttpResponse login, HttpResponse registration) {
    // The answers are captured by copy, because the server goes on using them after Serve has
    // returned.
    auto s = HttpDouble::Start([login, registration](const HttpRequest& r) {
      // Compares the end of the path, so that the doubled slash from an address ending in "/"
      // still finds its answer.
      if (r.target.ends_with("/api/auth/login")) return login;
      if (r.target.ends_with("/api/nodes/register")) return registration;
      return Answer(404, "not here");
    });
    // A failed ASSERT leaves only this function, not the test that called it. That is why callers
    // wrap Serve in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(s) << s.error().message();
    // Replaces any earlier server, so Requests() starts again from an empty list.
    server_ = std::move(*s);
  }
  void ServeUsualAnswers() {
    // The sign-in answer carries a "user" member that register does not ask for and has to pass
    // over. The statuses differ on purpose: 200 and 201 both count as success.
    Serve(Answer(200, R"({"accessToken":")" + kToken + R"(","user":{"id":7}})"),
          Answer(201, R"({"nodeId":"n-42","nodeKey":")" + kKey + R"("})"));
  }

  std::string ConfigPath() const { return (dir_.path() / "node.yaml").string(); }

  // register with the server's address, the node name, the file, and args.
  Outcome Register(std::vector<std::string> args, EnvChanges env = {}) {
    // The fixed flags come first and the test's own after them. When a flag is given twice the
    // last one holds, so a test can pass another --api or --config and override these.
    std::vector<std::string> all = {"register", "--api", server_->URL(), "--name", "box-1",
                                    "--config", ConfigPath()};
    all.insert(all.end(), args.begin(), args.end());
    Outcome o = RunProgram(all, std::nullopt, std::move(env));
    // Checked here so that every run made through Register, failed ones included, proves that the
    // password is not printed. An EXPECT lets the outcome still be returned.
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(kPassword)));
    return o;
  }

  // Reads the fixture's usual file; a test that passes its own --config has to read that path
  // itself.
  std::string Written() const { return ReadAll(ConfigPath()); }

  TempDir dir_;
  std::unique_ptr<HttpDouble> server_;
};

TEST_F(RegisterTest, SignsInRegistersAndWritesTheFile) {
  ASSERT_NO_FATAL_FAILURE(ServeUsualAnswers());
  // The realtime flags count only together with --realtime.
  const Outcome o = Register({"--email", kEmail, "--password", kPassword, "--realtime-models",
                              "a,b", "--realtime-provider", "x", "--realtime=false"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "registered node n-42 \u2014 config written to " + ConfigPath() + "\n");

  const std::vector<HttpRequest> seen = server_->Requests();
  // Must stop the test on a mismatch, because both entries are read by index below.
  ASSERT_EQ(seen.size(), 2u);
  // The exact bytes on the wire: no white space, and the members in the order register sets them.
  const std::string login_body = R"({"email":"owner@example.com","password":")" + kPassword + R"("})";
  const std::string register_body = R"({"name":"box-1","supportedJobTypes":["echo.v1","embedding.v1"]})";
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].body, login_body);
  // There is no token yet at sign-in, so the header must be absent, not empty.
  EXPECT_EQ(seen[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(login_body.size()));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/nodes/register");
  EXPECT_EQ(seen[1].body, register_body);
  // The token from the sign-in answer comes back here, which ties the two requests together.
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[1].Header("Content-Length"), std::to_string(register_body.size()));
  for (const HttpRequest& r : seen) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The client must not add a User-Agent of its own accord.
    EXPECT_EQ(r.Header("User-Agent"), std::nullopt);
  }
  EXPECT_EQ(server_->Connections(), 1u);  // kept open for the second request

  EXPECT_EQ(Written(), WantFile(server_->URL(), kIdAndKey, "        - grid\n", kRealtimeOff));
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. The file holds the node key and the realtime
  // key, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // status reads back what register wrote.
  const Outcome status = RunProgram({"status", "--config", ConfigPath()});
  EXPECT_EQ(status.exit, 0);
  EXPECT_EQ(status.out, "node \"box-1\" id=n-42 api=" + server_->URL() + " modes=[grid]\n");
  EXPECT_EQ(status.err, "");
}

TEST_F(RegisterTest, Realtime) {
  // The file gets the cleaned list, the printed line the text as typed. In the first case the
  // pieces between the commas are " a ", " ", "b", "a", a "c" between two Unicode spaces, and an
  // empty end; trimming and dropping the empty ones leaves a, b, a, c. Text that is white space
  // alone counts as no models in both places.
  const struct {
    const char* what;
    std::vector<std::string> flags;
    std::string realtime;  // the file from "realtime:" on
    std::string second_line;
  } cases[] = {
      {"models cleaned in the file, shown as typed",
       {"--realtime", "--realtime-provider", "openai_compatible", "--realtime-base-url",
        "http://127.0.0.1:8000/v1", "--realtime-api-key", "", "--realtime-models",
        " a , ,b,a,\u00a0c\u3000,"},
       "realtime:\n"
       "    enabled: true\n"
       "    provider: openai_compatible\n"
       "    baseUrl: http://127.0.0.1:8000/v1\n"
       "    apiKey: \"\"\n"
       "    models:\n"
       "        - a\n"
       "        - b\n"
       "        - a\n"
       "        - c\n",
       "realtime serving enabled via http://127.0.0.1:8000/v1 (openai_compatible); models:  a , "
       ",b,a,\u00a0c\u3000,\n"},
      {"defaults, models discovered",
       {"--realtime"},
       "realtime:\n"
       "    enabled: true\n"
       "    provider: qm7\n"
       "    baseUrl: http://localhost:11434/v1\n"
       "    apiKey: home-test\n"
       "    models: []\n",
       "realtime serving enabled via http://localhost:11434/v1 (qm7); models: (auto-discover)\n"},
      {"white space alone is no model",
       {"--realtime=true", "--realtime-models", " \t\u3000"},
       "realtime:\n"
       "    enabled: true\n"
       "    provider: qm7\n"
       "    baseUrl: http://localhost:11434/v1\n"
       "    apiKey: home-test\n"
       "    models: []\n",
       "realtime serving enabled via http://localhost:11434/v1 (qm7); models: (auto-discover)\n"},
  };
  ASSERT_NO_FATAL_FAILURE(ServeUsualAnswers());
  // The cases write to the same path one after another, so a line left over from the previous file
  // would also show up as a difference.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--email", kEmail, "--password", kPassword};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = Register(args);
    EXPECT_EQ(o.exit, 0) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
    EXPECT_EQ(o.out, "registered node n-42 \u2014 config written to " + ConfigPath() + "\n" +
                         c.second_line)
        << c.what;
    EXPECT_EQ(Written(), WantFile(server_->URL(), kIdAndKey, "        - grid\n        - realtime\n",
                           c.realtime))
        << c.what;
  }
  // Reads the file of the last case; both modes must come back in the order they were written.
  const Outcome status = RunProgram({"status", "--config", ConfigPath()});
  EXPECT_EQ(status.out, "node \"box-1\" id=n-42 api=" + server_->URL() + " modes=[grid realtime]\n");
}

// Where e-mail and password come from, and what happens without them.
TEST_F(RegisterTest, CredentialsFromFlagsAndEnvironment) {
  // The environment supplies the flags' defaults, so a flag given on the command line wins even
  // when its value is empty: --password= ends the run although NODE_PASSWORD is set. A variable
  // that is set but empty counts as missing.
  const struct {
    const char* what;
    std::vector<std::string> flags;
    EnvChanges env;
    std::optional<std::string> want_login;  // the sign-in body; nullopt: no request at all
  } cases[] = {
      {"environment alone", {}, {{"NODE_EMAIL", "env@example.com"}, {"NODE_PASSWORD", kPassword}},
       R"({"email":"env@example.com","password":")" + kPassword + R"("})"},
      {"flags beat the environment",
       {"-email=flag@example.com", "--password", kPassword},
       {{"NODE_EMAIL", "env@example.com"}, {"NODE_PASSWORD", "other"}},
       R"({"email":"flag@example.com","password":")" + kPassword + R"("})"},
      {"an empty flag beats the environment too",
       {"--password="},
       {{"NODE_EMAIL", "env@example.com"}, {"NODE_PASSWORD", kPassword}},
       std::nullopt},
      {"empty e-mail", {"--email", "", "--password", kPassword}, {}, std::nullopt},
      {"nothing at all", {}, {}, std::nullopt},
      {"set but empty", {}, {{"NODE_EMAIL", ""}, {"NODE_PASSWORD", kPassword}}, std::nullopt},
  };
  ASSERT_NO_FATAL_FAILURE(ServeUsualAnswers());
  // The number of requests seen before the current case. The server is shared by the whole table,
  // so its list keeps growing.
  size_t requests = 0;
  for (const auto& c : cases) {
    const Outcome o = Register(c.flags, c.env);
    if (!c.want_login) {
      EXPECT_EQ(o.exit, 1) << c.what;
      EXPECT_EQ(o.out, "") << c.what;
      EXPECT_EQ(FatalText(o.err), "provide --email and --password (or NODE_EMAIL/NODE_PASSWORD)")
          << c.what << ": " << o.err;
      // The credentials are checked before anything is sent, so the count must not move.
      EXPECT_EQ(server_->Requests().size(), requests) << c.what;
      continue;
    }
    EXPECT_EQ(o.exit, 0) << c.what << ": " << o.err;
    const std::vector<HttpRequest> seen = server_->Requests();
    // A successful run adds exactly two requests, the sign-in and the registration.
    ASSERT_EQ(seen.size(), requests + 2) << c.what;
    // The first request of this run: after one successful case the counter is 2, so the next
    // sign-in is at index 2.
    EXPECT_EQ(seen[requests].body, c.want_login) << c.what;
    requests = seen.size();
  }
}

TEST_F(RegisterTest, FlagErrorsAndHelp) {
  // Needed for kListing, which shows this e-mail address as a default. The password is set as
  // well, so the listing has a value to hide.
  const EnvChanges env = {{"NODE_EMAIL", "env@example.com"}, {"NODE_PASSWORD", kPassword}};
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{"register", "-h"}, 0, kListing},
      {{"register", "--email", "x", "--help"}, 0, kListing},
      {{"register", "--realtime=maybe"}, 2,
       "invalid boolean value \"maybe\" for -realtime: parse error\n" + kListing},
      {{"register", "--nope"}, 2, "flag provided but not defined: -nope\n" + kListing},
      {{"register", "--password"}, 2, "flag needs an argument: -password\n" + kListing},
  };
  for (const auto& c : cases) {
    const Outcome o = RunProgram(c.args, std::nullopt, env);
    // The last argument is the one that ends the run, so it serves as the name of the case.
    EXPECT_EQ(o.exit, c.exit) << c.args.back();
    EXPECT_EQ(o.out, "") << c.args.back();
    EXPECT_EQ(o.err, c.err) << c.args.back();
  }
}

// Every failure is one fatal line, exit status 1, nothing on standard output
// and no file.
TEST_F(RegisterTest, Failures) {
  // The error texts are compared in full, with their positions. For the answer with text after it,
  // the first object fills columns 1 to 14 and a space column 15, so the unexpected "{" is at
  // column 16. A password or token that the server quotes back is replaced by three asterisks.
  const struct {
    const char* what;
    HttpResponse login;
    HttpResponse registration;
    std::string want;  // the fatal line's text; {api} stands for the server's address
    // 1 means that the sign-in failed and no registration was tried; 2 means that the registration
    // itself went wrong.
    size_t requests;
  } cases[] = {
      {"sign-in refused", Answer(401, "bad credentials\n"), Answer(201, "{}"),
       "POST {api}/api/auth/login -> 401: bad credentials\n", 1},
      {"sign-in answered with nothing", Answer(200, ""), Answer(201, "{}"),
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal",
       1},
      {"sign-in answered with a list", Answer(200, "[]"), Answer(201, "{}"),
       "json: cannot decode an array into a record", 1},
      {"token of another type", Answer(200, R"({"accessToken":42})"), Answer(201, "{}"),
       R"(json: member "accessToken" is a number, not a string)", 1},
      {"node exists", Answer(200, R"({"accessToken":"tok-2"})"),
       Answer(409, R"({"error":"exists"})"),
       R"(POST {api}/api/nodes/register -> 409: {"error":"exists"})", 2},
      {"registration answer with text after it", Answer(200, R"({"accessToken":"tok-2"})"),
       Answer(201, R"({"nodeId":"n"} {})"),
       "json: parse error at line 1, column 16: syntax error while parsing value - unexpected "
       "'{'; expected end of input",
       2},
      {"password echoed by the server", Answer(400, "bad password " + kPassword),
       Answer(201, "{}"), "POST {api}/api/auth/login -> 400: bad password ***", 1},
      {"token echoed by the server", Answer(200, R"({"accessToken":")" + kToken + R"("})"),
       Answer(403, "token " + kToken + " expired"),
       "POST {api}/api/nodes/register -> 403: token *** expired", 2},
  };
  for (const auto& c : cases) {
    // A new server for each case, which lets the request count below start from zero.
    ASSERT_NO_FATAL_FAILURE(Serve(c.login, c.registration));
    const Outcome o = Register({"--email", kEmail, "--password", kPassword});
    std::string want = c.want;
    // The address is known only once the server runs, so it is filled in here; 5 is the length of
    // "{api}".
    if (const size_t at = want.find("{api}"); at != std::string::npos) {
      want.replace(at, 5, server_->URL());
    }
    // An error body may end in a line feed, as "bad credentials" does here. The log line then ends
    // in one line feed, not two, and FatalText has already removed it.
    if (!want.empty() && want.back() == '\n') want.pop_back();  // the line's own line feed
    EXPECT_EQ(o.exit, 1) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(FatalText(o.err), want) << c.what << ": " << o.err;
    EXPECT_EQ(server_->Requests().size(), c.requests) << c.what;
    // No case gets as far as saving, so the file must be missing after each of them, not merely
    // empty.
    EXPECT_FALSE(fs::exists(ConfigPath())) << c.what;
    // In the last case the server does quote the token, so this shows that the masking covers more
    // than the password.
    EXPECT_THAT(o.err, Not(HasSubstr(kToken))) << c.what;
  }
}

TEST_F(RegisterTest, AnswersInOtherShapes) {
  // Member names match in any letter case, and a nodeId nested inside "extra" is not taken for the
  // node's own. A missing or null token counts as empty, and so does a missing id or key; the run
  // still succeeds. "0042" and "no" must be quoted in the file, or a YAML reader could take them
  // for a number and a boolean.
  const struct {
    const char* what;
    HttpResponse login;
    HttpResponse registration;
    // nullopt means that the registration must carry no Authorization header at all.
    std::optional<std::string> want_auth;
    std::string want_id_and_key;  // the two lines of the file
    std::string want_id;          // as printed
  } cases[] = {
      {"names in other letter case", Answer(200, R"({"AccessToken":"T-1"})"),
       Answer(200, R"({"NODEID":"n-7","NodeKey":"k-7","extra":{"nodeId":1}})"), "Bearer T-1",
       "    nodeId: n-7\n    nodeKey: k-7\n", "n-7"},
      {"no token, empty identity", Answer(200, "{}"), Answer(201, "{}"), std::nullopt,
       "    nodeId: \"\"\n    nodeKey: \"\"\n", ""},
      {"null token, digits as id", Answer(200, R"({"accessToken":null})"),
       Answer(201, R"({"nodeId":"0042","nodeKey":"no"})"), std::nullopt,
       "    nodeId: \"0042\"\n    nodeKey: \"no\"\n", "0042"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Serve(c.login, c.registration));
    const Outcome o = Register({"--email", kEmail, "--password", kPassword});
    EXPECT_EQ(o.exit, 0) << c.what << ": " << o.err;
    EXPECT_EQ(o.out, "registered node " + c.want_id + " \u2014 config written to " + ConfigPath() + "\n")
        << c.what;
    const std::vector<HttpRequest> seen = server_->Requests();
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[1].Header("Authorization"), c.want_auth) << c.what;
    EXPECT_EQ(Written(), WantFile(server_->URL(), c.want_id_and_key, "        - grid\n", kRealtimeOff))
        << c.what;
    // Reading the file back shows that the quoting worked: 0042 keeps its leading zeros, and an
    // empty id prints as "id=" with nothing after it.
    const Outcome status = RunProgram({"status", "--config", ConfigPath()});
    EXPECT_EQ(status.out, "node \"box-1\" id=" + c.want_id + " api=" + server_->URL() +
                              " modes=[grid]\n")
        << c.what;
  }
}

TEST_F(RegisterTest, AddressesAndFiles) {
  ASSERT_NO_FATAL_FAILURE(ServeUsualAnswers());

  // A trailing "/" is kept: both paths get a doubled one, the file the
  // address as typed.
  Outcome o = Register({"--email", kEmail, "--password", kPassword, "--api", server_->URL() + "/"});
  EXPECT_EQ(o.exit, 0) << o.err;
  std::vector<HttpRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The server double still answers these paths because it compares only their ends.
  EXPECT_EQ(seen[0].target, "//api/auth/login");
  EXPECT_EQ(seen[1].target, "//api/nodes/register");
  EXPECT_THAT(Written(), HasSubstr("    apiUrl: " + server_->URL() + "/\n"));

  // An existing file is replaced whole.
  const std::string path = dir_.Write("old.yaml", "# mine\nnode:\n    name: old\nextra: 1\n");
  o = Register({"--email", kEmail, "--password", kPassword, "--config", path});
  EXPECT_EQ(o.exit, 0) << o.err;
  // The comment, the old name and the unknown "extra" member are gone; nothing is merged from the
  // earlier file.
  EXPECT_EQ(ReadAll(path), WantFile(server_->URL(), kIdAndKey, "        - grid\n", kRealtimeOff));

  // Addresses no request can be made to end in one fatal line.
  for (const std::string api : {"http://127.0.0.1:notaport", "", "ftp://127.0.0.1", "http://[::1"}) {
    o = Register({"--email", kEmail, "--password", kPassword, "--api", api});
    EXPECT_EQ(o.exit, 1) << api;
    EXPECT_EQ(o.out, "") << api;
    // The address is quoted with the path already added, so the empty one reads Post
    // "/api/auth/login". The reason after the colon is left open.
    EXPECT_THAT(FatalText(o.err), HasSubstr("Post \"" + api + "/api/auth/login\": ")) << o.err;
  }

  // The file cannot be written: the node is registered, and the line says why.
  const std::string missing_dir = (dir_.path() / "missing" / "node.yaml").string();
  // Counted before the run, because the server has already seen requests from the earlier steps of
  // this test.
  const size_t before = server_->Requests().size();
  o = Register({"--email", kEmail, "--password", kPassword, "--config", missing_dir});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(FatalText(o.err), HasSubstr(missing_dir)) << o.err;
  // Both requests went out although the run failed: saving comes last, so by then the server has
  // already handed out the node's id and key.
  EXPECT_EQ(server_->Requests().size(), before + 2);
}

}  // namespace
