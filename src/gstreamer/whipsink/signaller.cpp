// GObject code written as C++ (see whipsink.cpp): the child type is registered by hand and its
// settings are constructed in place.
#include "gstreamer/whipsink/signaller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/sdp_munge.h"
#include "http/url.h"

// Holds the settings of the WHIP signaller in a hand-registered GObject and runs one session's
// HTTP exchange against them. Properties land in a mutex-guarded struct, which EndpointOf copies
// out whenever a WhipExchange method needs them. The methods that can be cancelled get their
// client from begin, which publishes it in http_ so that another thread can abort it. A successful
// PostOffer stores the session's URL in resource_, and whichever of FinishSession and
// DeleteAfterStop takes it out first sends the DELETE. Once cancelled, an exchange refuses new
// clients from begin until Reset.
GST_DEBUG_CATEGORY_EXTERN(velto_whipsink_debug);
#define GST_CAT_DEFAULT velto_whipsink_debug

namespace velto::gstreamer::whipsink {
namespace {

using namespace std::chrono_literals;

constexpr guint kDefaultTimeoutSec = 15;
constexpr auto kDeleteTimeout = 2s;
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// How the platform refuses an ingest it has switched off: any refusal whose text says so. No
// reconnect can cure it, so it gets a code of its own.
constexpr std::string_view kDisabledPhrase = "session is disabled";

// The cast is unchecked. It fits GObject instances and classes because their structs begin with
// the parent's struct.
template <typename T>
T* as(gpointer p) {
  return static_cast<T*>(p);
}

// Built by instanceInit and destroyed by finalize. The defaults here must agree with those in
// classInit, since GObject does not apply a property's declared default to an instance unless it
// is a construct property.
struct SignallerSettings {
  std::mutex mu;
  std::string endpoint;
  std::string token;
  bool useLinkHeaders = false;
  guint timeoutSec = kDefaultTimeoutSec;
};

struct Signaller {
  GstObject parent;
  SignallerSettings settings;
};

struct SignallerClass {
  GstObjectClass parentClass;
};

// Numbering starts at 1 because GObject reserves property id 0.
enum { kPropEndpoint = 1, kPropToken, kPropLinkHeaders, kPropTimeout };

// Set once in classInit, before any instance can exist; finalize needs it to chain up.
GstObjectClass* parentClass = nullptr;

void setProperty(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = as<Signaller>(obj)->settings;
  std::lock_guard lock(s.mu);
  switch (id) {
    case kPropEndpoint:
      // A string property may be set to NULL, from which a std::string must not be built, so NULL
      // is stored as empty. The getter turns empty back into NULL, so setting "" also reads back
      // as NULL.
      s.endpoint = g_value_get_string(value) ? g_value_get_string(value) : "";
      break;
    case kPropToken:
      s.token = g_value_get_string(value) ? g_value_get_string(value) : "";
      break;
    case kPropLinkHeaders:
      s.useLinkHeaders = g_value_get_boolean(value);
      break;
    case kPropTimeout:
      s.timeoutSec = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

void getProperty(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = as<Signaller>(obj)->settings;
  std::lock_guard lock(s.mu);
  switch (id) {
    case kPropEndpoint:
      g_value_set_string(value, s.endpoint.empty() ? nullptr : s.endpoint.c_str());
      break;
    case kPropToken:
      g_value_set_string(value, s.token.empty() ? nullptr : s.token.c_str());
      break;
    case kPropLinkHeaders:
      g_value_set_boolean(value, s.useLinkHeaders);
      break;
    case kPropTimeout:
      g_value_set_uint(value, s.timeoutSec);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
}

void finalize(GObject* obj) {
  // GObject frees the instance memory without running C++ destructors, so the mutex and strings
  // are destroyed by hand, before the parent's finalize.
  as<Signaller>(obj)->settings.~SignallerSettings();
  G_OBJECT_CLASS(parentClass)->finalize(obj);
}

void classInit(gpointer klass, gpointer) {
  parentClass = as<GstObjectClass>(g_type_class_peek_parent(klass));
  auto* oc = as<GObjectClass>(klass);
  oc->set_property = setProperty;
  oc->get_property = getProperty;
  oc->finalize = finalize;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      oc, kPropEndpoint,
      g_param_spec_string("whip-endpoint", "WHIP endpoint", "URL of the WHIP endpoint", nullptr, flags));
  g_object_class_install_property(
      oc, kPropToken,
      g_param_spec_string("auth-token", "Authorization token", "Bearer token sent to the endpoint's origin",
                          nullptr, flags));
  g_object_class_install_property(
      oc, kPropLinkHeaders,
      g_param_spec_boolean(
          "use-link-headers", "Use Link headers",
          "Use the ICE servers the endpoint announces in Link headers: those of an OPTIONS pre-flight "
          "before gathering, and TURN servers that come only with the answer as late relays",
          FALSE, flags));
  // GObject checks the range 1 to 3600 before calling setProperty, so a timeout of 0 is never
  // stored.
  g_object_class_install_property(
      oc, kPropTimeout,
      g_param_spec_uint("timeout", "Timeout", "Time-out of each HTTP request in seconds", 1, 3600,
                        kDefaultTimeoutSec, flags));
}

void instanceInit(GTypeInstance* inst, gpointer) {
  // GObject hands over raw zeroed memory, so placement new is what makes the mutex and strings
  // usable and sets the 15 s default.
  new (&as<Signaller>(inst)->settings) SignallerSettings();
}


// A failed POST: refused when a response came, unreachable when none did.
SignalFailure offerFailure(const WhipHttp& http, const Error& err) {
  SignalFailure f;
  f.status = http.LastStatus();
  f.detail = err.Message();
  if (f.status == 0) {
    f.code = SignallerError::Unreachable;
  } else if (f.status == 201) {
    f.code = SignallerError::BadAnswer;
  } else if (http::ToLower(http.LastBody()).find(kDisabledPhrase) != std::string::npos) {
    f.code = SignallerError::Disabled;
  } else {
    f.code = SignallerError::Refused;
  }
  return f;
}

}  // namespace

GType SignallerGetType() {
  // Zero means not registered yet. Threads racing here wait until the first one has published the
  // type, so registration happens once.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType t = g_type_register_static_simple(GST_TYPE_OBJECT, "VeltoWhipSignaller", sizeof(SignallerClass),
                                            classInit, sizeof(Signaller), instanceInit,
                                            static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

// Returns a copy taken under the lock, so a later property change only affects calls that read the
// settings afterwards. A timeout of 15 becomes 15000 ms.
Endpoint EndpointOf(GstObject* signaller) {
  auto& s = as<Signaller>(signaller)->settings;
  std::lock_guard lock(s.mu);
  return Endpoint{s.endpoint, s.token, s.useLinkHeaders, std::chrono::milliseconds(s.timeoutSec * 1000LL)};
}

GQuark SignallerErrorQuark() {
  return g_quark_from_static_string("velto-whip-signaller-error-quark");
}

void PostSignalFailure(GstElement* element, const SignalFailure& failure, const char* text) {
  GstStructure* details = gst_structure_new(kSignallerErrorDetails, kSignallerErrorStatus, G_TYPE_INT,
                                            static_cast<gint>(failure.status), nullptr);
  // Takes the two texts and the details.
  gst_element_message_full_with_details(element, GST_MESSAGE_ERROR, SignallerErrorQuark(),
                                        static_cast<gint>(failure.code),
                                        g_strdup(text != nullptr ? text : "WHIP signalling failed"),
                                        g_strdup_printf("signaller: %s", failure.detail.c_str()), __FILE__,
                                        GST_FUNCTION, __LINE__, details);
}

std::shared_ptr<WhipHttp> WhipExchange::begin(std::chrono::milliseconds timeout) {
  // Read before mu_ is taken, because Settings takes the signaller's own lock and mu_ must stay a
  // leaf.
  Endpoint ep = Settings();
  auto client = std::make_shared<WhipHttp>(ep.url, ep.token, timeout);
  std::lock_guard lock(mu_);
  // Testing the flag and storing the client under one lock leaves no gap: either Cancel finds this
  // client in http_, or this call sees cancelled_ and returns null.
  if (cancelled_) return nullptr;
  http_ = client;
  return client;
}

Result<std::vector<IceServer>> WhipExchange::Preflight() {
  auto client = begin(Settings().timeout);
  if (!client) return Error("cancelled");
  return client->Options();
}

std::variant<AcceptedAnswer, SignalFailure> WhipExchange::PostOffer(const std::string& offer) {
  auto client = begin(Settings().timeout);
  if (!client) return SignalFailure{SignallerError::Unreachable, 0, "cancelled"};
  auto answer = client->PostOffer(offer);
  if (!answer.ok()) return offerFailure(*client, answer.error());
  {
    std::lock_guard lock(mu_);
    // Stored before the answer is examined, so that each rejection below still leaves a resource
    // for the DELETE.
    resource_ = answer->resourceUrl;
  }
  GST_DEBUG("signaller: answer\n%s", answer->sdp.c_str());
  if (auto rejected = RejectedMediaLine(answer->sdp); !rejected.empty()) {
    return SignalFailure{SignallerError::BadAnswer, 201,
                         fmt::format("unusable answer: the endpoint rejected the {} media line", rejected)};
  }
  GstSDPMessage* raw = nullptr;
  SdpMessagePtr sdp;
  // raw is handed to sdp only after a successful parse; otherwise sdp stays null and the next test
  // reports the answer as unusable.
  if (gst_sdp_message_new_from_text(answer->sdp.c_str(), &raw) == GST_SDP_OK) sdp.reset(raw);
  if (!sdp || gst_sdp_message_medias_len(sdp.get()) == 0) {
    return SignalFailure{SignallerError::BadAnswer, 201, "unusable answer: not an SDP description with media"};
  }
  AcceptedAnswer out;
  out.sdp = std::move(sdp);
  // Searches the whole text, so one occurrence in any media section is enough. It must come before
  // the text is moved out on the next line.
  out.twcc = answer->sdp.find(kTwccUri) != std::string::npos;
  out.text = std::move(answer->sdp);
  out.resourceUrl = std::move(answer->resourceUrl);
  out.iceServers = std::move(answer->iceServers);
  return out;
}

SignalFailure WhipExchange::AnswerRefused(const std::string& why) {
  return SignalFailure{SignallerError::BadAnswer, 201, fmt::format("unusable answer: {}", why)};
}

// A failure is only logged. Both callers have already emptied resource_, so the DELETE is not
// tried again.
void WhipExchange::deleteResource(WhipHttp& client, const std::string& resource, GstElement* logObject) {
  if (auto st = client.Delete(resource); !st.ok()) {
    GST_WARNING_OBJECT(logObject, "signaller: session delete failed: %s", st.error().Message().c_str());
  } else {
    GST_INFO_OBJECT(logObject, "signaller: session %s deleted", resource.c_str());
  }
}

void WhipExchange::FinishSession(GstElement* logObject) {
  // begin locks mu_ itself, so it has to run before the block below. The client uses the 2 s
  // limit, not the configured timeout.
  std::shared_ptr<WhipHttp> client = begin(std::chrono::duration_cast<std::chrono::milliseconds>(kDeleteTimeout));
  std::string resource;
  {
    std::lock_guard lock(mu_);
    // With a null client the exchange was cancelled, and resource_ is left in place for
    // DeleteAfterStop.
    if (!client || resource_.empty()) return;
    resource = std::exchange(resource_, {});
  }
  deleteResource(*client, resource, logObject);
}

void WhipExchange::DeleteAfterStop(GstElement* logObject) {
  std::string resource;
  {
    std::lock_guard lock(mu_);
    // Taking the URL out makes a second call, or one after FinishSession has taken it, return
    // without a request.
    resource = std::exchange(resource_, {});
    http_.reset();
  }
  if (resource.empty()) return;
  Endpoint ep = Settings();
  // A local client that bypasses begin: cancelled_ is usually set by now and would refuse it, and
  // as it is not in http_, Cancel cannot abort it.
  WhipHttp client(ep.url, ep.token, std::chrono::duration_cast<std::chrono::milliseconds>(kDeleteTimeout));
  deleteResource(client, resource, logObject);
}

void WhipExchange::CancelPendingOffer() {
  std::shared_ptr<WhipHttp> pending;
  {
    std::lock_guard lock(mu_);
    // An empty resource_ means no answer has been accepted, so the client in http_ may still be
    // waiting; otherwise nothing is cancelled.
    if (resource_.empty()) pending = http_;
  }
  if (pending) pending->Cancel();
}

void WhipExchange::Cancel() {
  std::shared_ptr<WhipHttp> inflight;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // The shared pointer keeps the client alive if http_ is replaced or reset meanwhile, which
    // lets Cancel run on it outside the lock.
    inflight = http_;
  }
  if (inflight) inflight->Cancel();
}

void WhipExchange::Reset() {
  std::lock_guard lock(mu_);
  http_.reset();
  resource_.clear();
  // Without this, begin would go on returning null and the next session could send nothing through
  // it.
  cancelled_ = false;
}

}  // namespace velto::gstreamer::whipsink
