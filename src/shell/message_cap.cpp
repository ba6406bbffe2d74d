/*
 * Implements a libsoup WebSocket extension as a GObject type that passes frames through unchanged
 * while adding up their payload sizes. NewMessageCap makes an instance with a limit and its own
 * reference to the socket; libsoup then hands incoming frames to it, and finalize gives the
 * reference back. The running size lives in the instance, so each connection needs its own.
 */
#include "shell/message_cap.h"

#include "logging/logging.h"

namespace velto::shell {
namespace {

struct MessageCap {
  // Must stay the first member: the casts between the two types rely on both sharing one address.
  SoupWebsocketExtension parent;
  GSocket* socket;  // a reference, or null
  guint64 limit;
  guint64 size;  // of the message being received so far
};

struct MessageCapClass {
  SoupWebsocketExtensionClass parent;
};

constexpr guint8 kFin = 0x80;
constexpr guint8 kOpcode = 0x0f;
// Set in opcodes 8 to 15: a ping's first byte 0x89 masks to 9, which has this bit.
constexpr guint8 kControl = 0x08;

GObjectClass* parentClass = nullptr;

MessageCap* self(gpointer p) {
  return reinterpret_cast<MessageCap*>(p);  // NOLINT: the GType's instance struct
}

GBytes* incoming(SoupWebsocketExtension* ext, guint8* header, GBytes* payload, GError** error) {
  MessageCap* cap = self(ext);
  const guint8 opcode = header[0] & kOpcode;
  if ((opcode & kControl) != 0) return payload;  // pings and closes are not part of a message
  if (opcode != 0) cap->size = 0;              // the first frame of a message
  // With a limit of 100, a first frame of 60 passes and a continuation of 50 makes 110, which
  // fails; exactly 100 is still accepted.
  cap->size += g_bytes_get_size(payload);
  if (cap->size <= cap->limit) {
    if ((header[0] & kFin) != 0) cap->size = 0;
    return payload;
  }
  // The payload was handed over to this function, so the refusing path has to release it.
  g_bytes_unref(payload);
  logging::Debug("browser: websocket message over {} bytes refused", cap->limit);
  g_set_error(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG, "message larger than %" G_GUINT64_FORMAT " bytes",
              cap->limit);
  if (cap->socket != nullptr) {
    // After libsoup has sent its close frame (within this turn of the loop, when the peer reads).
    GSource* idle = g_idle_source_new();
    // The source holds its own socket reference, so it can still run after the extension is
    // finalised.
    g_source_set_callback(
        idle,
        [](gpointer s) -> gboolean {
          g_socket_shutdown(static_cast<GSocket*>(s), TRUE, TRUE, nullptr);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(cap->socket), g_object_unref);
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
  }
  return nullptr;
}

void finalize(GObject* obj) {
  if (GSocket* s = self(obj)->socket) g_object_unref(s);
  // Comes last because the parent's finalize ends the instance that the line above reads.
  parentClass->finalize(obj);
}

void classInit(gpointer klass, gpointer) {
  parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* ext = static_cast<SoupWebsocketExtensionClass*>(klass);
  ext->name = "x-velto-message-cap";
  ext->process_incoming_message = incoming;
}

GType messageCapType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(SOUP_TYPE_WEBSOCKET_EXTENSION, "VeltoMessageCap",
                                                  sizeof(MessageCapClass), classInit, sizeof(MessageCap), nullptr,
                                                  static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, t);
  }
  return type;
}

}  // namespace

SoupWebsocketExtension* NewMessageCap(GSocket* socket, guint64 limit) {
  MessageCap* cap = self(g_object_new(messageCapType(), nullptr));
  cap->socket = socket != nullptr ? G_SOCKET(g_object_ref(socket)) : nullptr;
  cap->limit = limit;
  cap->size = 0;
  return &cap->parent;
}

}  // namespace velto::shell
