// The configuration in force while the node runs, and the hearing of a
// re-read file. The start command loads the file once and may read it again
// on the owner's request (a reload): the owner section then takes effect at
// once; everything else waits for the next start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/config/config.h"

namespace talvoro::config {

class Live {
 public:
  explicit Live(std::shared_ptr<const Config> loaded) : current_(std::move(loaded)) {}
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // The record in force; stays valid for as long as the caller holds it.
  std::shared_ptr<const Config> Current() const;

  // A reload: reloaded's owner section replaces the one in force (the rest
  // of the record stays as loaded at the start), and then every listener
  // hears the record now in force, in the order they were added, on this
  // thread. Returns that record.
  std::shared_ptr<const Config> Apply(const Config& reloaded);

  // Listeners run on the reloading thread and must not call Apply.
  void OnReload(std::function<void(const Config&)> listener);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> current_;  // guarded by mu_
  std::vector<std::function<void(const Config&)>> listeners_;  // guarded by mu_
  std::mutex applying_;  // one Apply at a time, listeners included
};

}  // namespace talvoro::config
