#include <string>
#include <string_view>
#include <vector>

#include "cmd/talvoro-node/commands.h"
#include "cmd/talvoro-node/http_json.h"
#include "internal/config/config.h"
#include "internal/flags/flags.h"
#include "internal/format/space.h"
#include "internal/json/json.h"
#include "internal/json/text_fields.h"
#include "internal/log/log.h"
#include "internal/platform/platform.h"

namespace talvoro::cmd {
namespace {

// The realtime backend a node without --realtime names in its file: the
// same address as the flag's default.
constexpr const char* kDefaultRealtimeBaseURL = "http://localhost:11434/v1";
constexpr const char* kDefaultRealtimeAPIKey = "home-test";

// The comma-separated model ids, each without the white space around it,
// empty pieces dropped and duplicates kept.
std::vector<std::string> cleanModels(std::string_view text) {
  std::vector<std::string> models;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view piece = format::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) models.emplace_back(piece);
    if (comma == std::string_view::npos) return models;
    text.remove_prefix(comma + 1);
  }
}

std::string orAuto(const std::string& models) {
  return format::HasNonSpace(models) ? models : "(auto-discover)";
}

}  // namespace

void cmdRegister(const std::vector<std::string>& args) {
  flags::FlagSet set("register");
  const std::string* api = set.String("api", "http://localhost:8091", "API base URL");
  const std::string* name = set.String("name", std::string(kProgramName), "node name");
  const std::string* email =
      set.String("email", platform::GetEnv("NODE_EMAIL").value_or(""), "owner email");
  // The environment's password is the default, but never shown as one.
  const std::string* password =
      set.String("password", platform::GetEnv("NODE_PASSWORD").value_or(""), "owner password",
                 flags::DefaultInUsage::kHidden);
  const std::string* config_path = set.String("config", kDefaultConfigPath, "config output path");
  const bool* realtime = set.Bool("realtime", false, "serve realtime chat (DRELL lane) and earn TVR");
  const std::string* provider =
      set.String("realtime-provider", "qm7", "realtime backend label (qm7 | openai_compatible)");
  const std::string* base_url = set.String(
      "realtime-base-url", kDefaultRealtimeBaseURL,
      "OpenAI-compatible backend: qm7-server (e.g. http://localhost:8080/v1) or ollama");
  const std::string* models = set.String(
      "realtime-models", "", "comma-separated model ids; empty = auto-discover from the backend's /models");
  const std::string* api_key =
      set.String("realtime-api-key", kDefaultRealtimeAPIKey, "bearer token for the realtime backend");
  set.Parse(args);

  if (email->empty() || password->empty()) {
    logging::Fatal("provide --email and --password (or NODE_EMAIL/NODE_PASSWORD)");
  }
  // The password goes nowhere but into the sign-in request: an answer
  // that quotes it has it replaced before the answer reaches the log.
  const std::string secrets[] = {*password};

  // Step: sign in.
  json::Value login = json::Value::object();
  login["email"] = *email;
  login["password"] = *password;
  std::string token;
  const json::TextField login_answer[] = {{"accessToken", &token}};
  if (Status s = httpJSON("POST", *api + "/api/auth/login", &login, "", login_answer, secrets);
      !s) {
    logging::Fatal(s.error().message());
  }

  // Step: register the node. An empty token goes without "Authorization".
  json::Value registration = json::Value::object();
  registration["name"] = *name;
  // The grid job runner's job types, listed here on their own.
  registration["supportedJobTypes"] = json::Value::array({"echo.v1", "embedding.v1"});
  std::string node_id;
  std::string node_key;
  const json::TextField registration_answer[] = {{"nodeId", &node_id}, {"nodeKey", &node_key}};
  if (Status s = httpJSON("POST", *api + "/api/nodes/register", &registration, token,
                          registration_answer, secrets);
      !s) {
    logging::Fatal(s.error().message());
  }

  // Step: the file. Everything else of the node stays at its zero value;
  // the load-time defaults fill in the job slots and the working directory.
  config::Config cfg;
  cfg.Node.Name = *name;
  cfg.Node.APIURL = *api;
  cfg.Node.NodeID = node_id;
  cfg.Node.NodeKey = node_key;
  cfg.Node.Modes = std::vector<std::string>{"grid"};
  cfg.Node.AllowedJobTypes = std::vector<std::string>{};
  if (*realtime) {
    cfg.Node.Modes->push_back("realtime");
    cfg.Realtime.Enabled = true;
    cfg.Realtime.Provider = *provider;
    cfg.Realtime.BaseURL = *base_url;
    cfg.Realtime.APIKey = *api_key;
    cfg.Realtime.Models = cleanModels(*models);
  } else {
    // The realtime flags count only with --realtime.
    cfg.Realtime.Provider = "openai_compatible";
    cfg.Realtime.BaseURL = kDefaultRealtimeBaseURL;
    cfg.Realtime.APIKey = kDefaultRealtimeAPIKey;
    cfg.Realtime.Models = std::vector<std::string>{};
  }
  if (Status s = cfg.Save(*config_path); !s) logging::Fatal(s.error().message());

  writeStdout("registered node " + node_id + " \u2014 config written to " + *config_path + "\n");
  if (*realtime) {
    writeStdout("realtime serving enabled via " + *base_url + " (" + *provider +
                "); models: " + orAuto(*models) + "\n");
  }
}

}  // namespace talvoro::cmd
