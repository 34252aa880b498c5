#pragma once

// Owners for the GLib, GObject and GStreamer handles the WebRTC server uses. Only the
// server's own source files include this header.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

namespace tarnwick::webrtc {

template <typename T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* handle) const {
        if (handle) Free(handle);
    }
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

namespace free_fn {
inline void caps(GstCaps* caps) { gst_caps_unref(caps); }
inline void promise(GstPromise* promise) { gst_promise_unref(promise); }
inline void structure(GstStructure* structure) { gst_structure_free(structure); }
inline void description(GstWebRTCSessionDescription* description) { gst_webrtc_session_description_free(description); }
inline void error(GError* error) { g_error_free(error); }
inline void chars(gchar* chars) { g_free(chars); }
inline void bytes(GBytes* bytes) { g_bytes_unref(bytes); }
inline void context(GMainContext* context) { g_main_context_unref(context); }
inline void loop(GMainLoop* loop) { g_main_loop_unref(loop); }
inline void source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
}  // namespace free_fn

// What a GError says, for a log line or an Error.
inline std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// A reference to a GObject (GstElement, GstPad, GstWebRTCDataChannel, ...).
template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static ObjectRef adopt(T* object) { return ObjectRef(object); }
    // Takes a reference of its own; a floating reference is sunk.
    static ObjectRef ref(T* object) { return ObjectRef(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr); }

    // A copy is a reference of its own.
    ObjectRef(const ObjectRef& other) : object_(other ? static_cast<T*>(g_object_ref(other.get())) : nullptr) {}
    ObjectRef& operator=(const ObjectRef& other) {
        if (this != &other) *this = ObjectRef(other);
        return *this;
    }
    ObjectRef(ObjectRef&&) noexcept = default;
    ObjectRef& operator=(ObjectRef&&) noexcept = default;

    T* get() const { return object_.get(); }
    GObject* object() const { return G_OBJECT(object_.get()); }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() { object_.reset(); }

private:
    struct Unref {
        void operator()(T* object) const {
            if (object) g_object_unref(object);
        }
    };
    explicit ObjectRef(T* object) : object_(object) {}
    std::unique_ptr<T, Unref> object_;
};

using CapsPtr = Owned<GstCaps, free_fn::caps>;
using PromisePtr = Owned<GstPromise, free_fn::promise>;
using StructurePtr = Owned<GstStructure, free_fn::structure>;
using SessionDescriptionPtr = Owned<GstWebRTCSessionDescription, free_fn::description>;
using ErrorPtr = Owned<GError, free_fn::error>;
using CharsPtr = Owned<gchar, free_fn::chars>;
using BytesPtr = Owned<GBytes, free_fn::bytes>;
using MainContextPtr = Owned<GMainContext, free_fn::context>;
using MainLoopPtr = Owned<GMainLoop, free_fn::loop>;
// Destroyed (detached from its context) as well as unreferenced.
using SourcePtr = Owned<GSource, free_fn::source>;

// A signal handler that is disconnected when this owner goes, while it still holds a
// reference to the instance. The handler's data is freed by GLib once nothing can call
// it any more.
class SignalConnection {
public:
    SignalConnection() = default;
    // Connects `callback` (a G_CALLBACK) with `data`, which `destroy` frees.
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data, GClosureNotify destroy,
                     GConnectFlags flags = GConnectFlags(0))
        : instance_(ObjectRef<GObject>::ref(G_OBJECT(instance))),
          id_(g_signal_connect_data(instance, signal, callback, data, destroy, flags)) {}
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::move(other.instance_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_ && id_ != 0 && g_signal_handler_is_connected(instance_.object(), id_)) {
            g_signal_handler_disconnect(instance_.object(), id_);
        }
        id_ = 0;
        instance_.reset();
    }

private:
    ObjectRef<GObject> instance_;
    gulong id_ = 0;
};

// Connects a handler whose data is a heap copy of `data` (typically a weak_ptr), freed
// with the connection.
template <typename Data>
SignalConnection connect_signal(gpointer instance, const char* signal, GCallback callback, Data data) {
    return SignalConnection(instance, signal, callback, std::make_unique<Data>(std::move(data)).release(),
                            [](gpointer owned, GClosure*) { std::unique_ptr<Data>(static_cast<Data*>(owned)); });
}

}  // namespace tarnwick::webrtc
