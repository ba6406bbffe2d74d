/*
 * Runs named operations for callers, passes events to a replaceable sink and orders the work of
 * closing down. A call looks its operation up under opsMu_ and runs it after releasing that lock;
 * the listener hooks and the shut-down list are under mu_ instead. ParseJson and Call turn
 * standard exceptions into error results. Shutdown stops the ingest first, then the frame
 * listener, and runs the registered callbacks last.
 */
#include "app/app.h"

#include <exception>
#include <utility>

#include "logging/logging.h"

namespace velto::app {

namespace binding {

// The JSON library puts a tag before its messages: "[json.exception.type_error.302] type must be
// string" becomes "type must be string". Texts without the tag pass unchanged.
std::string jsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "invalid value";
  }
}

Json parseBounded(std::string_view text, int maxDepth, DepthReport& report) {
  std::string topKey;
  const Json::parser_callback_t bound = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      topKey = parsed.get<std::string>();
    } else if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
               depth >= maxDepth) {
      // depth counts the containers already open, 0 for the outermost, so with maxDepth 2 "[[1]]"
      // passes and the third level of "[[[1]]]" is dropped. Parsing goes on afterwards, so only
      // the first hit records topKey: a later one may lie under another key.
      if (!report.tooDeep) report.topKey = topKey;
      report.tooDeep = true;
      return false;  // dropped, and everything inside it with it
    }
    return true;
  };
  return Json::parse(text, bound);
}

}  // namespace binding

Result<Json> ParseJson(std::string_view text) {
  binding::DepthReport depth;
  Json value;
  try {
    value = binding::parseBounded(text, kMaxJsonDepth, depth);
  } catch (const std::exception& e) {
    return Error(binding::jsonErrorText(e));
  }
  // Has to follow the parse: value now lacks the dropped parts and must not be handed out.
  if (depth.tooDeep) return Error(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  return value;
}

std::string ToLine(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

App::App(ingest::sources::Registry& registry) : registry_(registry) {}

App::~App() = default;

void App::BindRaw(std::string name, Operation op) {
  std::unique_lock lock(opsMu_);
  ops_.insert_or_assign(std::move(name), std::move(op));
}

Result<Json> App::Call(std::string_view name, const Json& args) const {
  Operation op;
  {
    std::shared_lock lock(opsMu_);
    const auto it = ops_.find(name);
    if (it == ops_.end()) return Error(kUnknownOperation, fmt::format("unknown operation: {}", name));
    // The copy lets the lock go before op runs, so an operation may itself use the table, and a
    // rebinding meanwhile does not destroy the callable in use.
    op = it->second;
  }
  // No copy of the arguments: copying a value recurses through it.
  static const Json kNoArguments = Json::array();
  try {
    return op(args.is_null() ? kNoArguments : args);
  } catch (const std::exception& e) {
    // Operations return errors as values; an escaping exception is a defect, reported, not fatal.
    logging::Error("app: operation {} threw: {}", name, e.what());
    return Error(fmt::format("{}: internal error: {}", name, binding::jsonErrorText(e)));
  }
}

bool App::Has(std::string_view name) const {
  std::shared_lock lock(opsMu_);
  return ops_.contains(name);
}

std::vector<std::string> App::OperationNames() const {
  std::shared_lock lock(opsMu_);
  std::vector<std::string> names;
  names.reserve(ops_.size());
  for (const auto& [name, op] : ops_) names.push_back(name);
  return names;
}

void App::OnShutdown(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  shutdownCallbacks_.push_back(std::move(fn));
}

void App::SetEventSink(std::shared_ptr<EventSink> sink) {
  sink_.store(std::move(sink));
}

void App::Emit(std::string_view name, Json args) const {
  // An array is taken as the whole argument list, so an event whose one argument is an array must
  // be passed wrapped, as [[1,2]].
  if (args.is_null()) {
    args = Json::array();
  } else if (!args.is_array()) {
    args = Json::array({std::move(args)});
  }
  if (auto sink = sink_.load()) sink->Event(name, args);
}

void App::SetFrameListener(FrameListenerHooks hooks) {
  std::shared_ptr<const FrameListenerHooks> next;
  if (hooks.SelectSource || hooks.Stop) next = std::make_shared<const FrameListenerHooks>(std::move(hooks));
  std::lock_guard lock(mu_);
  listener_ = std::move(next);
}

void App::SelectListenerSource(const std::string& id) const {
  std::shared_ptr<const FrameListenerHooks> listener;
  {
    std::lock_guard lock(mu_);
    // The shared pointer keeps the hooks alive once the lock is gone, even if SetFrameListener or
    // Shutdown drops them meanwhile.
    listener = listener_;
  }
  if (listener && listener->SelectSource) listener->SelectSource(id);
}

Result<void> App::StopActiveIngest() const {
  auto active = registry_.Active();
  if (!active) return Ok();
  return active->StopIngest();
}

void App::BeforeClose() {
  (void)StopActiveIngest();
  // Waits for a shut-down that another thread may have begun.
  std::lock_guard lock(mu_);
}

void App::Shutdown() {
  (void)StopActiveIngest();
  // A source that holds hardware open (the capture card) lets it go before the process ends.
  if (auto active = registry_.Active()) {
    if (auto* a = ingest::sources::Capability<ingest::sources::Activatable>(*active)) a->Deactivate();
  }
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Stop runs with mu_ held, so a BeforeClose on another thread waits for it. The hook must not
    // call App methods that lock mu_, or it would deadlock.
    if (listener_ && listener_->Stop) listener_->Stop();
    listener_.reset();
    // The swap empties the list, so a second Shutdown does not run these callbacks again.
    callbacks.swap(shutdownCallbacks_);
  }
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)();
}

}  // namespace velto::app
