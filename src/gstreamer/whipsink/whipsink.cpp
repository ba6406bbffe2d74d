// The element glue: GObject properties, request pads, state changes, the child proxy that exposes
// the signaller, and registration. GObject code written as C++: the type is registered by hand (no
// G_DECLARE_* macros, whose C casts our warnings reject); the instance holds its C++ state
// constructed in place.
#include "gstreamer/whipsink/whipsink.h"

#include <new>

#include "gstreamer/ptr.h"
#include "gstreamer/whipsink/session.h"
#include "gstreamer/whipsink/signaller.h"

// Has external linkage, so other sources can log to the same category. It is null until
// WhipClientSinkGetType() initialises it.
GST_DEBUG_CATEGORY(velto_whipsink_debug);
#define GST_CAT_DEFAULT velto_whipsink_debug

namespace velto::gstreamer::whipsink {
namespace {

GType congestionControlType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Must be static: GLib keeps the pointer to this table instead of copying it. The entry with
    // null strings ends the list.
    static const GEnumValue values[] = {
        {kCcDisabled, "Disabled: the encoder keeps the bitrate it was set up with", "disabled"},
        {kCcGcc, "Delay and loss based congestion control", "gcc"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type, g_enum_register_static("VeltoWhipCongestionControl", values));
  }
  return type;
}

template <typename T>
T* as(gpointer p) {
  return static_cast<T*>(p);
}

// The signaller child (owned, parented to the element) and the session; the session is made
// after the signaller, whose settings it reads, and goes first.
struct Impl {
  // Runs while GObject initialises the instance; the base parts of the element are already set up
  // then, so e can serve as a parent.
  explicit Impl(GstElement* e)
      : signaller(makeSignaller(e)), session(e, signaller.get()) {}
  ~Impl() {
    // The session stops while the signaller is still parented and alive. Unparenting then drops
    // the parent link's reference, and the members go in reverse order: session first, then the
    // signaller pointer with the last reference held here.
    session.Stop();
    gst_object_unparent(signaller.get());
  }
  static GstObject* makeSignaller(GstElement* e) {
    GstObject* s = GST_OBJECT(g_object_new(SignallerGetType(), "name", "signaller", nullptr));
    // Turns the floating reference of the new object into the one that Impl::signaller owns.
    // gst_object_set_parent takes a second one, which the destructor gives back by unparenting.
    gst_object_ref_sink(s);
    gst_object_set_parent(s, GST_OBJECT(e));
    return s;
  }
  // The order of these two members matters: session is constructed with signaller.get() and must
  // be destroyed before it.
  ObjectPtr<GstObject> signaller;
  Session session;
};

// The instance struct as GObject allocates it. The GstBin must stay the first member, because
// GObject pointers are cast straight to this type. GObject runs no C++ constructors or
// destructors, so sinkInstanceInit and sinkFinalize do that for impl.
struct Sink {
  GstBin parent;
  Impl impl;
};

struct SinkClass {
  GstBinClass parentClass;
};

// Set in sinkClassInit; the overrides below need it to chain up to GstBin.
GstBinClass* sinkParentClass = nullptr;

enum {
  // Starts at 1 because GObject reserves property id 0.
  kPropCc = 1,
  kPropMaxBitrate,
  kPropMinBitrate,
  kPropStartBitrate,
  kPropVideoCaps,
  kPropAudioCaps,
  kPropStats,
  kPropSignaller,
};

// Signal ids indexed by SinkSignal, filled in sinkClassInit; a new signal needs a larger array.
guint signals[4];

Impl& implOf(gpointer p) {
  return as<Sink>(p)->impl;
}

void sinkSetProperty(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
  // Settings are written only through WithSettings, which gives the session control over access to
  // them. The lambda's impl is the SinkSettings, not the Impl struct.
  implOf(obj).session.WithSettings([&](SinkSettings& impl) {
  switch (id) {
    case kPropCc:
      impl.cc = g_value_get_enum(value);
      break;
    case kPropMaxBitrate:
      impl.maxBitrate = g_value_get_uint(value);
      break;
    case kPropMinBitrate:
      impl.minBitrate = g_value_get_uint(value);
      break;
    case kPropStartBitrate:
      impl.startBitrate = g_value_get_uint(value);
      break;
    case kPropVideoCaps: {
      // The caps still belong to the GValue, so the settings keep a copy of their own. Null is
      // stored as empty caps, which leaves the pointer set.
      const GstCaps* c = gst_value_get_caps(value);
      impl.videoCaps.reset(c ? gst_caps_copy(c) : gst_caps_new_empty());
      break;
    }
    case kPropAudioCaps: {
      const GstCaps* c = gst_value_get_caps(value);
      impl.audioCaps.reset(c ? gst_caps_copy(c) : gst_caps_new_empty());
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
  });
}

void sinkGetProperty(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
  if (id == kPropStats) {
    // Hands the snapshot over without copying, so StatsSnapshot must return a structure the caller
    // owns.
    g_value_take_boxed(value, implOf(obj).session.StatsSnapshot());
    return;
  }
  if (id == kPropSignaller) {
    // g_value_set_object takes its own reference; the element keeps the signaller.
    g_value_set_object(value, implOf(obj).signaller.get());
    return;
  }
  implOf(obj).session.WithSettings([&](SinkSettings& impl) {
  switch (id) {
    case kPropCc:
      g_value_set_enum(value, impl.cc);
      break;
    case kPropMaxBitrate:
      g_value_set_uint(value, impl.maxBitrate);
      break;
    case kPropMinBitrate:
      g_value_set_uint(value, impl.minBitrate);
      break;
    case kPropStartBitrate:
      g_value_set_uint(value, impl.startBitrate);
      break;
    case kPropVideoCaps:
      // The value gets its own reference to the caps, so it stays valid when the property is set
      // again later.
      gst_value_set_caps(value, impl.videoCaps.get());
      break;
    case kPropAudioCaps:
      gst_value_set_caps(value, impl.audioCaps.get());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
      break;
  }
  });
}

// Wraps GstBin's state change: Prepare comes before the bin moves its children up, Teardown after
// it has moved them down. Stop can run several times in one life, on PAUSED to READY, on READY to
// NULL and again in ~Impl, so it must tolerate repeated calls.
GstStateChangeReturn sinkChangeState(GstElement* el, GstStateChange transition) {
  Session& impl = implOf(el).session;
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      // When this fails the parent is never called, so what Prepare had already set up has to be
      // undone here.
      if (!impl.Prepare()) {
        impl.Stop();
        impl.Teardown();
        return GST_STATE_CHANGE_FAILURE;
      }
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      // Comes before chaining up, so the session stops while the bin's children are not yet taken
      // down to READY.
      impl.Stop();
      break;
    default:
      break;
  }
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(sinkParentClass)->change_state(el, transition);
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      // The bin itself may fail after Prepare succeeded. The element then stays in NULL and no
      // later READY to NULL would clean up.
      if (ret == GST_STATE_CHANGE_FAILURE) {
        impl.Stop();
        impl.Teardown();
      }
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      // Needed although PAUSED to READY stops the session as well: an element that only reached
      // READY never makes that transition. The cleanup runs whatever the parent returned.
      impl.Stop();
      impl.Teardown();
      break;
    default:
      break;
  }
  return ret;
}

// The caps argument is ignored. name may be null when the caller leaves the choice of pad name to
// the element.
GstPad* sinkRequestNewPad(GstElement* el, GstPadTemplate* templ, const gchar* name, const GstCaps*) {
  return implOf(el).session.RequestPad(templ, name);
}

void sinkReleasePad(GstElement* el, GstPad* pad) {
  implOf(el).session.ReleasePad(pad);
}

void sinkFinalize(GObject* obj) {
  // Destroys impl before chaining up, while the GstBin part it refers to is still intact. This is
  // done in finalize because dispose may run more than once, and the destructor must run exactly
  // once.
  as<Sink>(obj)->impl.~Impl();
  G_OBJECT_CLASS(sinkParentClass)->finalize(obj);
}

// The child proxy exposes the signaller (GstBin's own one, listing internal elements, is
// replaced: those elements are an implementation detail).
GObject* proxyChildByName(GstChildProxy* proxy, const gchar* name) {
  // The interface hands the caller a reference of its own, hence the ref. This lookup is what
  // makes signaller::whip-endpoint work: the child proxy looks up the part before the :: as a
  // child name.
  if (g_strcmp0(name, "signaller") == 0) return G_OBJECT(gst_object_ref(implOf(proxy).signaller.get()));
  return nullptr;
}

GObject* proxyChildByIndex(GstChildProxy* proxy, guint index) {
  return index == 0 ? G_OBJECT(gst_object_ref(implOf(proxy).signaller.get())) : nullptr;
}

guint proxyChildrenCount(GstChildProxy*) {
  return 1;
}

void childProxyInit(gpointer iface, gpointer) {
  auto* i = as<GstChildProxyInterface>(iface);
  i->get_child_by_name = proxyChildByName;
  i->get_child_by_index = proxyChildByIndex;
  i->get_children_count = proxyChildrenCount;
}

void sinkClassInit(gpointer klass, gpointer) {
  // Fetched first, since finalize and change_state call through it as soon as instances exist.
  sinkParentClass = as<GstBinClass>(g_type_class_peek_parent(klass));
  auto* oc = as<GObjectClass>(klass);
  auto* ec = as<GstElementClass>(klass);
  oc->set_property = sinkSetProperty;
  oc->get_property = sinkGetProperty;
  oc->finalize = sinkFinalize;
  ec->change_state = sinkChangeState;
  ec->request_new_pad = sinkRequestNewPad;
  ec->release_pad = sinkReleasePad;

  // The READY flag only documents when a change takes effect; GObject calls sinkSetProperty in any
  // state. The defaults below are not applied either, as the properties are not construct
  // properties, so the initial values in SinkSettings must agree with them.
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      oc, kPropCc,
      g_param_spec_enum("congestion-control", "Congestion control",
                        "How the video bitrate follows the network", congestionControlType(), kCcGcc, rw));
  // The lower limit of 1, used for the three bitrates, keeps a 0 from reaching sinkSetProperty.
  g_object_class_install_property(
      oc, kPropMaxBitrate,
      g_param_spec_uint("max-bitrate", "Maximum bitrate",
                        "Highest video bitrate congestion control may choose (bit/s)", 1, G_MAXUINT, 8192000,
                        rw));
  g_object_class_install_property(
      oc, kPropMinBitrate,
      g_param_spec_uint("min-bitrate", "Minimum bitrate",
                        "Lowest video bitrate congestion control may choose (bit/s)", 1, G_MAXUINT, 1000,
                        rw));
  g_object_class_install_property(
      oc, kPropStartBitrate,
      g_param_spec_uint("start-bitrate", "Start bitrate", "Video bitrate at the start of a session (bit/s)",
                        1, G_MAXUINT, 2048000, rw));
  g_object_class_install_property(
      oc, kPropVideoCaps,
      g_param_spec_boxed("video-caps", "Video caps", "Encoded video formats to offer", GST_TYPE_CAPS, rw));
  g_object_class_install_property(
      oc, kPropAudioCaps,
      g_param_spec_boxed("audio-caps", "Audio caps", "Encoded audio formats to offer", GST_TYPE_CAPS, rw));
  g_object_class_install_property(
      oc, kPropStats,
      g_param_spec_boxed("stats", "Statistics", "One field per consumer holding webrtcbin's get-stats answer",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kPropSignaller,
      g_param_spec_object(
          "signaller", "Signaller",
          "The WHIP signaller, child \"signaller\" with the properties whip-endpoint, auth-token, "
          "use-link-headers and timeout (set them as signaller::whip-endpoint=...)",
          SignallerGetType(), static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  GType sinkType = G_TYPE_FROM_CLASS(klass);
  signals[static_cast<int>(SinkSignal::ConsumerAdded)] =
      g_signal_new("consumer-added", sinkType, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_STRING, GST_TYPE_ELEMENT);
  signals[static_cast<int>(SinkSignal::ConsumerRemoved)] =
      g_signal_new("consumer-removed", sinkType, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_STRING, GST_TYPE_ELEMENT);
  // Handlers return a boolean, and the accumulator ends the emission at the first TRUE. The
  // emitter thus learns whether an application handler did the setup; with no handler the result
  // is FALSE.
  signals[static_cast<int>(SinkSignal::EncoderSetup)] =
      g_signal_new("encoder-setup", sinkType, G_SIGNAL_RUN_LAST, 0, g_signal_accumulator_true_handled,
                   nullptr, nullptr, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, G_TYPE_STRING, GST_TYPE_ELEMENT);
  signals[static_cast<int>(SinkSignal::PayloaderSetup)] =
      g_signal_new("payloader-setup", sinkType, G_SIGNAL_RUN_LAST, 0, g_signal_accumulator_true_handled,
                   nullptr, nullptr, G_TYPE_BOOLEAN, 3, G_TYPE_STRING, G_TYPE_STRING, GST_TYPE_ELEMENT);

  // Caps without a memory feature mean system memory, so frames in GPU memory must be downloaded
  // upstream. The templates take their own references, and the CapsPtr objects release theirs at
  // the end of the function.
  CapsPtr video(gst_caps_from_string("video/x-raw"));
  CapsPtr audio(gst_caps_from_string("audio/x-raw"));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("video_%u", GST_PAD_SINK, GST_PAD_REQUEST, video.get()));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("audio_%u", GST_PAD_SINK, GST_PAD_REQUEST, audio.get()));
  gst_element_class_set_static_metadata(ec, "WHIP client sink", "Sink/Network/WebRTC",
                                        "Encodes raw video and audio and sends them to a WHIP endpoint",
                                        "velto <dev@velto.io>");
}

void sinkInstanceInit(GTypeInstance* inst, gpointer) {
  // Constructs impl in the memory GObject has allocated for Sink; implOf() must not be used on the
  // element before this line has run.
  new (&as<Sink>(inst)->impl) Impl(GST_ELEMENT(inst));
  as<Sink>(inst)->impl.session.MarkSink();
}

}  // namespace

GType PeerLostReasonGetType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Each PeerLostReason needs a row here, or PeerLostReasonName returns "unknown" for it. The
    // nicks are what applications see, so renaming one breaks those that compare them.
    static const GEnumValue values[] = {
        {static_cast<int>(PeerLostReason::DtlsClosed), "The receiver sent DTLS close_notify", "dtls-closed"},
        {static_cast<int>(PeerLostReason::DtlsFailed), "DTLS failed", "dtls-failed"},
        {static_cast<int>(PeerLostReason::RtcpBye), "The receiver sent RTCP BYE", "rtcp-bye"},
        {static_cast<int>(PeerLostReason::IceFailed), "ICE failed or consent expired", "ice-failed"},
        {static_cast<int>(PeerLostReason::IceDisconnected), "ICE disconnected", "ice-disconnected"},
        {static_cast<int>(PeerLostReason::IceClosed), "ICE closed", "ice-closed"},
        {static_cast<int>(PeerLostReason::ConnectionFailed), "The peer connection failed", "connection-failed"},
        {static_cast<int>(PeerLostReason::ConnectionClosed), "The peer connection was closed",
         "connection-closed"},
        {static_cast<int>(PeerLostReason::RtcpSilence), "No RTCP from the receiver for 30 s", "rtcp-silence"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type, g_enum_register_static("VeltoWhipPeerLostReason", values));
  }
  return type;
}

const char* PeerLostReasonName(PeerLostReason reason) {
  // Takes a reference so that the enum class exists even when nothing has used the type yet.
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(PeerLostReasonGetType()));
  const GEnumValue* v = g_enum_get_value(klass, static_cast<int>(reason));
  const char* nick = v != nullptr ? v->value_nick : "unknown";
  g_type_class_unref(klass);  // registered statically: the class and its strings stay
  return nick;
}

GstMessage* NewPeerLostMessage(GstElement* sink, const PeerLost& lost) {
  // The variable arguments are read as plain ints, hence the explicit casts. The string is copied
  // into the structure, and the message takes over the structure.
  GstStructure* s = gst_structure_new(kPeerLostMessage, "reason", PeerLostReasonGetType(),
                                      static_cast<int>(lost.Reason), "final", G_TYPE_BOOLEAN,
                                      lost.Final ? TRUE : FALSE, "consumer", G_TYPE_STRING, lost.Consumer.c_str(),
                                      nullptr);
  return gst_message_new_element(GST_OBJECT(sink), s);
}

std::optional<PeerLost> ParsePeerLost(GstMessage* msg) {
  if (msg == nullptr || GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ELEMENT) return std::nullopt;
  const GstStructure* s = gst_message_get_structure(msg);
  if (s == nullptr || !gst_structure_has_name(s, kPeerLostMessage)) return std::nullopt;
  int reason = 0;
  gboolean final = FALSE;
  // Both fields are required, and reason must have the registered enum type; a plain int makes the
  // lookup fail. A missing consumer is accepted below and leaves the name empty.
  if (!gst_structure_get_enum(s, "reason", PeerLostReasonGetType(), &reason) ||
      !gst_structure_get_boolean(s, "final", &final)) {
    return std::nullopt;
  }
  PeerLost lost{static_cast<PeerLostReason>(reason), final != FALSE, {}};
  if (const gchar* c = gst_structure_get_string(s, "consumer"); c != nullptr) lost.Consumer = c;
  return lost;
}

guint SinkSignalId(SinkSignal s) {
  // Gives 0, which is no valid signal id, until the class has been initialised, as creating the
  // first element does.
  return signals[static_cast<int>(s)];
}

Session& SessionOf(gpointer element) {
  // The cast is unchecked: element must be an instance of this very type, not just some
  // GstElement.
  return implOf(element).session;
}

GType WhipClientSinkGetType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Done before the type is registered, so the category exists before any class or instance code
    // can log to it.
    GST_DEBUG_CATEGORY_INIT(velto_whipsink_debug, "whipclientsink", 0, "WHIP client sink");
    GType t =
        g_type_register_static_simple(GST_TYPE_BIN, "VeltoWhipClientSink", sizeof(SinkClass), sinkClassInit,
                                      sizeof(Sink), sinkInstanceInit, static_cast<GTypeFlags>(0));
    static const GInterfaceInfo proxyInfo = {childProxyInit, nullptr, nullptr};
    // Added before g_once_init_leave publishes the type, so no thread can create an element that
    // still has GstBin's own child proxy.
    g_type_add_interface_static(t, GST_TYPE_CHILD_PROXY, &proxyInfo);
    g_once_init_leave(&type, t);
  }
  return type;
}

bool RegisterStatic() {
  GstElementFactory* existing = gst_element_factory_find("whipclientsink");
  if (existing != nullptr) {
    // A second call finds the factory registered by the first and returns true. A factory whose
    // plug-in is not loaded reports type 0 and counts as not ours.
    bool ours = gst_element_factory_get_element_type(existing) == WhipClientSinkGetType();
    gst_object_unref(existing);
    return ours;
  }
  // The null plugin registers the element for this process only. Rank NONE keeps autoplugging from
  // choosing it, so it has to be created by name.
  return gst_element_register(nullptr, "whipclientsink", GST_RANK_NONE, WhipClientSinkGetType());
}

bool RegisterInPlugin(GstPlugin* plugin) {
  return gst_element_register(plugin, "whipclientsink", GST_RANK_NONE, WhipClientSinkGetType());
}

}  // namespace velto::gstreamer::whipsink
