// Who may sign in, and which nodes exist: the hub's state beyond any one
// connection.
//
// Secrets are never kept as given: the password, the access tokens and the
// node keys are held as SHA-256 digests and compared in constant time, so the
// state file (when there is one) holds nothing a node could be impersonated
// with. Keys and tokens are 256 random bits, for which a plain digest is as
// good as a slow one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace talvoro::devhub {

struct Account {
  std::string email;
  std::string password;
};

struct NodeRecord {
  std::string id;
  std::string name;
  std::vector<std::string> supported_job_types;
  std::string key_digest;  // SHA-256 of the node key, 32 raw bytes
};

struct Registration {
  std::string node_id;
  std::string node_key;
};

// n random bytes from OpenSSL's generator, as lower-case hexadecimal.
Result<std::string> RandomHex(std::size_t n);
// SHA-256 of data, 32 raw bytes.
std::string Sha256(std::string_view data);
// Equality of two digests in time that does not depend on where they differ.
bool DigestsEqual(std::string_view a, std::string_view b);

class Registry {
 public:
  // Reads the nodes registered earlier from state_path when that file exists;
  // an empty state_path keeps everything in memory. Errors read
  // "state file <path>: <reason>".
  static Result<Registry> Open(const Account& account, std::string state_path);

  // A new access token when email (letter case ignored) and password match
  // the account; nullopt otherwise.
  Result<std::optional<std::string>> SignIn(std::string_view email, std::string_view password);
  bool TokenValid(std::string_view token) const;

  // Issues a node id and a random key and saves the state file (if any). A
  // registration that cannot be saved is undone.
  Result<Registration> Register(std::string name, std::vector<std::string> job_types);

  // nullptr when no node has this id.
  const NodeRecord* Find(std::string_view id) const;
  // Whether key is the key issued to node.
  static bool KeyMatches(const NodeRecord& node, std::string_view key);

  std::size_t size() const { return nodes_.size(); }

 private:
  Status Save() const;

  std::string email_;
  std::string password_digest_;
  std::string state_path_;
  std::set<std::string> token_digests_;
  std::map<std::string, NodeRecord, std::less<>> nodes_;
};

}  // namespace talvoro::devhub
