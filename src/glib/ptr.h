// Owning handles for GLib and GObject references: each C release function is named once here.
// Every handle is move-only and releases exactly one reference (or frees once) when it goes away.
// No thread rules of their own: a handle is as thread-safe as the object it holds.
#pragma once

#include <glib-object.h>

#include <memory>

namespace velto::glib {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
// A GObject reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct ErrorFree {
  void operator()(GError* e) const noexcept {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Memory from g_malloc (strings GLib hands over "transfer full").
struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct StrvFree {
  void operator()(gchar** v) const noexcept { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct ContextUnref {
  void operator()(GMainContext* c) const noexcept {
    if (c != nullptr) g_main_context_unref(c);
  }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

struct LoopUnref {
  void operator()(GMainLoop* l) const noexcept {
    if (l != nullptr) g_main_loop_unref(l);
  }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;

struct SourceUnref {
  void operator()(GSource* s) const noexcept {
    if (s != nullptr) g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceUnref>;

struct BytesUnref {
  void operator()(GBytes* b) const noexcept {
    if (b != nullptr) g_bytes_unref(b);
  }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const noexcept {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct HashTableUnref {
  void operator()(GHashTable* h) const noexcept {
    if (h != nullptr) g_hash_table_unref(h);
  }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct OptionContextFree {
  void operator()(GOptionContext* c) const noexcept {
    if (c != nullptr) g_option_context_free(c);
  }
};
using OptionContextPtr = std::unique_ptr<GOptionContext, OptionContextFree>;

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

}  // namespace velto::glib
