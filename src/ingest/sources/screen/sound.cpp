/*
 * Asks the sound server for its playback streams and boils them down to one entry per process.
 * ListSoundApps runs a PulseAudio main loop by hand on the calling thread: it connects, turns the
 * loop until the context is ready, requests the list and turns the loop again until onSinkInput
 * has seen the end. The callback runs inside those turns, so the Listing they share needs no lock.
 */
#include "ingest/sources/screen/sound.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>

namespace velto::ingest::sources::screen {
namespace {

// One deadline for connecting and listing together, not for each.
constexpr auto kAnswerWithin = std::chrono::seconds(3);

struct Listing {
  std::map<int64_t, std::string> byPid;
  bool done = false;
};

// Gives 0 for a missing or unreadable id, which onSinkInput then skips.
int64_t pidOf(const pa_proplist* p) {
  const char* text = pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  int64_t pid = 0;
  const std::string_view s(text);
  if (std::from_chars(s.data(), s.data() + s.size(), pid).ec != std::errc()) return 0;
  return pid;
}

void onSinkInput(pa_context* /*c*/, const pa_sink_input_info* i, int eol, void* self) {
  auto* l = static_cast<Listing*>(self);
  // eol is positive after the last entry and negative on a failure, and there is no entry to read
  // then, so it is checked before i is touched.
  if (eol != 0) {
    l->done = true;
    return;
  }
  const int64_t pid = pidOf(i->proplist);
  if (pid <= 0 || pid == ::getpid()) return;
  const char* name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
  if (name == nullptr) name = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  // The first stream of a process gives the name; its further streams change nothing.
  l->byPid.try_emplace(pid, name != nullptr ? name : "");
}

}  // namespace

nlohmann::ordered_json ToJson(const SoundApp& a) {
  return {{"pid", a.Pid}, {"name", a.Name}};
}

Result<std::vector<SoundApp>> ListSoundApps() {
  // Declared before the context so that it is freed after it: the context works through this
  // loop's API.
  std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> ml(pa_mainloop_new(), pa_mainloop_free);
  if (!ml) return Error("sound server: no main loop");
  std::unique_ptr<pa_context, void (*)(pa_context*)> ctx(
      pa_context_new(pa_mainloop_get_api(ml.get()), "velto monitor"), [](pa_context* c) {
        pa_context_disconnect(c);
        pa_context_unref(c);
      });
  // NOAUTOSPAWN: asking for the list must not start a sound server where none runs.
  if (!ctx || pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Error::Wrap("sound server: ", Error(pa_strerror(ctx ? pa_context_errno(ctx.get()) : PA_ERR_INTERNAL)));
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
  const auto step = [&]() -> Result<void> {
    if (std::chrono::steady_clock::now() > until) return Error("sound server: no answer");
    // One round of the loop, waiting at most 20 ms for the server.
    if (pa_mainloop_prepare(ml.get(), 20'000) < 0 || pa_mainloop_poll(ml.get()) < 0 || pa_mainloop_dispatch(ml.get()) < 0)
      return Error("sound server: connection lost");
    return Ok();
  };
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(ctx.get());
    if (st == PA_CONTEXT_READY) break;
    // Still connecting counts as good; only a failed or ended context leaves here.
    if (!PA_CONTEXT_IS_GOOD(st)) return Error::Wrap("sound server: ", Error(pa_strerror(pa_context_errno(ctx.get()))));
    if (auto s = step(); !s) return std::move(s).error();
  }
  Listing l;
  std::unique_ptr<pa_operation, void (*)(pa_operation*)> op(
      pa_context_get_sink_input_info_list(ctx.get(), onSinkInput, &l), pa_operation_unref);
  if (!op) return Error::Wrap("sound server: ", Error(pa_strerror(pa_context_errno(ctx.get()))));
  while (!l.done) {
    if (auto s = step(); !s) return std::move(s).error();
  }
  std::vector<SoundApp> out;
  for (auto& [pid, name] : l.byPid) out.push_back({pid, std::move(name)});
  // The map hands the entries over by pid, and the stable sort keeps that order among equal names.
  std::stable_sort(out.begin(), out.end(), [](const SoundApp& a, const SoundApp& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace velto::ingest::sources::screen
