/*
 * Keeps the sources in a map and their ids in a list, with the active id apart from both in an
 * atomic pointer. Register fills all three; Active takes the current id and resolves it through
 * Get, under the shared lock. ReadinessOf stands outside the registry and questions one source
 * directly.
 */
#include "ingest/sources/registry.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "logging/logging.h"

namespace velto::ingest::sources {

Registry& Registry::Default() {
  static Registry registry;
  return registry;
}

void Registry::Register(std::shared_ptr<SourceAdapter> source) {
  if (!source) return;
  // Asked before locking, because no source operation may run while mu_ is held.
  std::string id = source->ID();
  std::unique_lock lock(mu_);
  // Leaving before order_ changes keeps the list and the map in step, which List relies on when it
  // calls at().
  if (byId_.contains(id)) return;
  order_.push_back(id);
  if (!active_.load()) active_.store(std::make_shared<const std::string>(id));
  byId_.emplace(std::move(id), std::move(source));
}

std::vector<std::shared_ptr<SourceAdapter>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<SourceAdapter>> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(byId_.at(id));
  return out;
}

Result<std::shared_ptr<SourceAdapter>> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (auto it = byId_.find(std::string(id)); it != byId_.end()) return it->second;
  return Error(fmt::format("unknown source: {}", id));
}

std::shared_ptr<SourceAdapter> Registry::Active() const {
  const auto id = active_.load();
  if (!id) return nullptr;
  auto source = Get(*id);
  return source ? *source : nullptr;
}

std::string Registry::ActiveID() const {
  const auto id = active_.load();
  return id ? *id : std::string();
}

Result<void> Registry::SetActive(std::string_view id) {
  // The registry never removes entries, so an id found here is still valid when it is stored after
  // Get has released the lock.
  if (auto source = Get(id); !source) return std::move(source).error();
  active_.store(std::make_shared<const std::string>(id));
  return Ok();
}

std::string ReadinessOf(SourceAdapter& source) {
  // Comes first because a capture source returns an empty list from Detect and would otherwise
  // read as app-not-found.
  if (auto* self = Capability<SelfChecking>(source)) return self->Readiness();
  auto found = source.Detect();
  if (!found) {
    logging::Error("readiness probe for {} failed: {}", source.ID(), found.error().Message());
    return kCheckFailed;
  }
  if (found->empty()) return kAppNotFound;
  return source.IsPluginInstalled(found->front()) ? kReady : kNotInstalled;
}

}  // namespace velto::ingest::sources
