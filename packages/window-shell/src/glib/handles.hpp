#pragma once

// Owning handles for what GLib hands out: a GObject reference, a g_malloc'd block, a GError,
// any other value with a free function of its own. Every early return then lets go of what
// the code took, and a reference that changes hands says so in its type.

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace corvel::shell {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// One reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over the reference the caller was given (a *_new, a *_finish, a constructor).
template <class T>
GObjectPtr<T> adopt_object(T* p) {
  return GObjectPtr<T>(p);
}

// Takes a reference of its own to an object someone else owns.
template <class T>
GObjectPtr<T> retain_object(T* p) {
  if (p) g_object_ref(p);
  return GObjectPtr<T>(p);
}

// A value released by `Free` (g_variant_unref, g_uri_unref, a boxed type's unref...).
template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GHandle = std::unique_ptr<T, FreeWith<T, Free>>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// A block from g_malloc (strings, arrays a call fills in).
template <class T = char>
using GMallocPtr = std::unique_ptr<T, GFree>;

// The GError of a call that may fail, passed as `error.out()` and freed with the holder.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  explicit GErrorHolder(GError* adopted) : e_(adopted) {}
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { clear(); }

  GError** out() {
    clear();
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  // The error's text, or `fallback` when the call set none.
  std::string message(const char* fallback) const { return e_ ? e_->message : fallback; }
  void clear() {
    if (e_) g_error_free(std::exchange(e_, nullptr));
  }

 private:
  GError* e_ = nullptr;
};

}  // namespace corvel::shell
