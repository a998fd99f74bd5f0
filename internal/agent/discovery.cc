// Model discovery: GET <realtime.baseUrl>/models on the realtime backend.
//
// The answer is read with a SAX handler that keeps only the ids: the backend
// is an outside server, and nothing it sends is turned into a document tree
// whose size or depth it would decide.
#include "internal/agent/discovery.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/agent/capabilities.h"
#include "internal/format/ascii.h"
#include "internal/httpc/one_shot.h"

namespace talvoro::agent {
namespace {

constexpr std::chrono::seconds kDiscoveryTimeout{4};

class ModelListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // What the next value stands for.
  enum class Role { kTop, kData, kElement, kId, kIgnored };

  // null leaves the target as it was: an absent list, an element with no
  // id, an id not given.
  bool null() override {
    if (role_ == Role::kData) elements_.clear();
    if (role_ == Role::kElement) elements_.emplace_back();
    return valueDone();
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& val) override {
    if (role_ == Role::kId) {
      elements_.back() = val;
      return valueDone();
    }
    return scalar("string");
  }

  bool start_object(std::size_t) override {
    switch (role_) {
      case Role::kTop:
        stack_.push_back(Frame::kTopObject);
        return true;
      case Role::kElement:
        elements_.emplace_back();
        stack_.push_back(Frame::kElementObject);
        return true;
      case Role::kIgnored:
        stack_.push_back(Frame::kIgnored);
        return true;
      default:
        return typeError("object");
    }
  }

  bool start_array(std::size_t) override {
    switch (role_) {
      case Role::kData:
        // A repeated data member replaces the earlier one.
        elements_.clear();
        stack_.push_back(Frame::kDataArray);
        role_ = Role::kElement;
        return true;
      case Role::kIgnored:
        stack_.push_back(Frame::kIgnored);
        return true;
      default:
        return typeError("array");
    }
  }

  bool key(string_t& name) override {
    switch (stack_.back()) {
      case Frame::kTopObject:
        role_ = format::EqualFoldASCII(name, "data") ? Role::kData : Role::kIgnored;
        break;
      case Frame::kElementObject:
        role_ = format::EqualFoldASCII(name, "id") ? Role::kId : Role::kIgnored;
        break;
      default:
        role_ = Role::kIgnored;
    }
    return true;
  }

  bool end_object() override { return endContainer(); }
  bool end_array() override { return endContainer(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // nlohmann's texts start with "[json.exception.parse_error.101] ".
    std::string text = ex.what();
    if (auto cut = text.find("] "); text.rfind("[json.exception.", 0) == 0 &&
                                    cut != std::string::npos) {
      text.erase(0, cut + 2);
    }
    error_ = "json: " + text;
    return false;
  }

  const std::string& error() const { return error_; }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& id : elements_) {
      if (!id.empty()) out.push_back(id);
    }
    return out;
  }

 private:
  enum class Frame { kTopObject, kDataArray, kElementObject, kIgnored };

  // A value other than null and other than the id's string.
  bool scalar(const char* kind) {
    if (role_ == Role::kIgnored) return valueDone();
    return typeError(kind);
  }

  bool typeError(const char* kind) {
    static constexpr const char* kTargets[] = {
        "the models response (an object)", "field data (an array)",
        "an element of data (an object)", "field data.id (a string)", ""};
    error_ = std::string("json: cannot unmarshal ") + kind + " into " +
             kTargets[static_cast<int>(role_)];
    return false;
  }

  bool endContainer() {
    stack_.pop_back();
    return valueDone();
  }

  // After a value, the role of the next one follows from where we are.
  bool valueDone() {
    if (stack_.empty()) {
      role_ = Role::kIgnored;
    } else if (stack_.back() == Frame::kDataArray) {
      role_ = Role::kElement;
    } else {
      role_ = Role::kIgnored;
    }
    return true;
  }

  Role role_ = Role::kTop;
  std::vector<Frame> stack_;
  std::vector<std::string> elements_;  // one id per element of data, "" when none
  std::string error_;
};

}  // namespace

Result<std::vector<std::string>> parseModelList(std::string_view body) {
  ModelListReader reader;
  try {
    // strict = false: the first value is read and whatever follows it is not.
    const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/false);
    if (!ok) return Fail(reader.error().empty() ? std::string("json: invalid models response")
                                                : reader.error());
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return reader.ids();
}

Result<std::vector<std::string>> discoverModels(const config::Config& cfg) {
  httpc::Request req;
  req.method = "GET";
  req.url = cfg.Realtime.BaseURL + "/models";
  if (!cfg.Realtime.APIKey.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + cfg.Realtime.APIKey);
  }
  req.timeout = kDiscoveryTimeout;

  auto resp = httpc::Do(req);
  if (!resp) return Fail(std::move(resp.error()));
  if (resp->status != 200) {
    return Fail("models endpoint returned " + std::to_string(resp->status));
  }
  auto ids = parseModelList(resp->body);
  if (!ids) return Fail(std::move(ids.error()));
  if (ids->empty()) return Fail("no models reported");
  return ids;
}

}  // namespace talvoro::agent
