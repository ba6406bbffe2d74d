// Owning handles for GLib and GStreamer references: each C release function is named once here.
// Every handle is move-only and releases exactly one reference when it goes away.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace velto::gstreamer {

template <typename T>
struct ObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) gst_object_unref(p);
  }
};
// A GstObject-derived reference (elements, pads, buses, clocks).
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
// A plain GObject reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

template <typename T>
struct MiniObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, MiniObjectUnref<GstBuffer>>;
using MessagePtr = std::unique_ptr<GstMessage, MiniObjectUnref<GstMessage>>;
using CapsPtr = std::unique_ptr<GstCaps, MiniObjectUnref<GstCaps>>;
using SamplePtr = std::unique_ptr<GstSample, MiniObjectUnref<GstSample>>;

struct ErrorFree {
  void operator()(GError* e) const noexcept {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct StructureFree {
  void operator()(GstStructure* s) const noexcept {
    if (s != nullptr) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// A GValue on the stack that is unset when it goes out of scope.
class Value {
 public:
  Value() = default;
  explicit Value(GType type) { g_value_init(&v_, type); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (G_IS_VALUE(&v_)) g_value_unset(&v_);
  }
  GValue* get() noexcept { return &v_; }
  const GValue* get() const noexcept { return &v_; }

 private:
  GValue v_ = G_VALUE_INIT;
};

}  // namespace velto::gstreamer
