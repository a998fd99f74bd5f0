#include "cmd/talvoro-devhub/registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <utility>

#include "internal/format/ascii.h"
#include "internal/json/json.h"
#include "internal/platform/platform.h"

namespace talvoro::devhub {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// One node of the state file: {"keySha256":..., "name":..., "nodeId":...,
// "supportedJobTypes":[...]}.
std::optional<NodeRecord> ReadNode(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = text("nodeId");
  const auto name = text("name");
  const auto digest_hex = text("keySha256");
  if (!id || id->empty() || !name || !digest_hex) return std::nullopt;
  auto digest = FromHex(*digest_hex);
  if (!digest || digest->size() != 32) return std::nullopt;
  NodeRecord node{*id, *name, {}, std::move(*digest)};
  if (const auto it = v.find("supportedJobTypes"); it != v.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_string()) return std::nullopt;
      node.supported_job_types.push_back(t.get<std::string>());
    }
  }
  return node;
}

}  // namespace

Result<std::string> RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail("random number generator failed");
  }
  return ToHex(bytes);
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // With a fixed algorithm and memory input this cannot fail short of
  // memory exhaustion; a zero digest then matches no key, as it must.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string(32, '\0');
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool DigestsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Registry> Registry::Open(const Account& account, std::string state_path) {
  Registry r;
  r.email_ = account.email;
  r.password_digest_ = Sha256(account.password);
  r.state_path_ = std::move(state_path);
  if (r.state_path_.empty()) return r;

  const auto fail = [&](std::string_view why) {
    return Fail("state file " + r.state_path_ + ": " + std::string(why));
  };
  std::error_code exists_error;
  if (!std::filesystem::exists(r.state_path_, exists_error)) {
    if (exists_error) return fail(exists_error.message());
    return r;  // created at the first registration
  }
  Result<std::string> text = platform::ReadFile(r.state_path_);
  if (!text) return Fail(Error::Wrap("state file", text.error()));
  const std::optional<json::Value> doc = json::ParseObject(*text);
  const json::Value* nodes = nullptr;
  if (doc) {
    const auto it = doc->find("nodes");
    if (it != doc->end() && it->is_array()) nodes = &*it;
  }
  if (nodes == nullptr) return fail("not a JSON object with a \"nodes\" list");
  for (const auto& v : *nodes) {
    std::optional<NodeRecord> node = ReadNode(v);
    if (!node) return fail("malformed node entry");
    const std::string id = node->id;
    r.nodes_.emplace(id, std::move(*node));
  }
  return r;
}

Result<std::optional<std::string>> Registry::SignIn(std::string_view email,
                                                     std::string_view password) {
  // Both checks run every time, so the answer's timing does not tell which
  // of the two was wrong.
  const bool email_ok = format::EqualFoldASCII(email, email_);
  const bool password_ok = DigestsEqual(Sha256(password), password_digest_);
  if (!email_ok || !password_ok) return std::optional<std::string>();
  Result<std::string> token = RandomHex(32);
  if (!token) return Fail(token.error());
  token_digests_.insert(Sha256(*token));
  return std::optional<std::string>(std::move(*token));
}

bool Registry::TokenValid(std::string_view token) const {
  // Looked up by digest: how far a guess matched tells nothing about a token.
  return !token.empty() && token_digests_.count(Sha256(token)) != 0;
}

Result<Registration> Registry::Register(std::string name, std::vector<std::string> job_types) {
  Result<std::string> key = RandomHex(32);
  if (!key) return Fail(key.error());
  std::string id;
  do {
    Result<std::string> suffix = RandomHex(8);
    if (!suffix) return Fail(suffix.error());
    id = "node-" + *suffix;
  } while (nodes_.count(id) != 0);

  nodes_.emplace(id, NodeRecord{id, std::move(name), std::move(job_types), Sha256(*key)});
  if (Status saved = Save(); !saved) {
    nodes_.erase(id);
    return Fail(saved.error());
  }
  return Registration{std::move(id), std::move(*key)};
}

const NodeRecord* Registry::Find(std::string_view id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool Registry::KeyMatches(const NodeRecord& node, std::string_view key) {
  return DigestsEqual(Sha256(key), node.key_digest);
}

Status Registry::Save() const {
  if (state_path_.empty()) return {};
  json::Value list = json::Value::array();
  for (const auto& [id, node] : nodes_) {
    json::Value v = json::Value::object();
    v["nodeId"] = node.id;
    v["name"] = node.name;
    v["keySha256"] = ToHex(node.key_digest);
    v["supportedJobTypes"] = node.supported_job_types;
    list.push_back(std::move(v));
  }
  json::Value doc = json::Value::object();
  doc["nodes"] = std::move(list);
  Status written = platform::WriteFileAtomic(state_path_, json::Write(doc) + "\n", 0600);
  if (!written) return Fail(Error::Wrap("state file " + state_path_, written.error()));
  return {};
}

}  // namespace talvoro::devhub
