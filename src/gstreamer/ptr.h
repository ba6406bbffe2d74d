// Owning handles for GStreamer references: each C release function is named once here; the plain
// GLib ones (GObjectPtr, GErrorPtr, GCharPtr, Value) come from glib/ptr.h and are named here too,
// so that GStreamer code finds every handle in one namespace. Every handle is move-only and
// releases exactly one reference when it goes away.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "glib/ptr.h"

namespace velto::gstreamer {

using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::Value;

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
struct MiniObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, MiniObjectUnref<GstBuffer>>;
using MessagePtr = std::unique_ptr<GstMessage, MiniObjectUnref<GstMessage>>;
using CapsPtr = std::unique_ptr<GstCaps, MiniObjectUnref<GstCaps>>;
using SamplePtr = std::unique_ptr<GstSample, MiniObjectUnref<GstSample>>;

struct StructureFree {
  void operator()(GstStructure* s) const noexcept {
    if (s != nullptr) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

}  // namespace velto::gstreamer
