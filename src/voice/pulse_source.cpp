// The default input through the audio server's asynchronous interface: a threaded main loop
// per connection, the default source's own sample format, and the server's errors sorted into
// the classes the capture code knows (a moved stream is a route change, an overflow an xrun).
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <utility>

#include "voice/capture.h"

namespace voice {
namespace {

// Sorts the library's codes into the classes the caller acts on. PA_ERR_KILLED counts as a lost
// device because on_stream_state falls back on it for a stream that ended without an error code;
// unlisted codes, PA_ERR_UNKNOWN among them, become backend.
CaptureErrorKind kind_of(int err) {
  switch (err) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return CaptureErrorKind::permission_denied;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: return CaptureErrorKind::host_unavailable;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return CaptureErrorKind::device_not_available;
    case PA_ERR_BUSY: return CaptureErrorKind::device_busy;
    case PA_ERR_INVALID: return CaptureErrorKind::bad_argument;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return CaptureErrorKind::not_supported;
    case PA_ERR_TOOLARGE: return CaptureErrorKind::resource_limit;
    default: return CaptureErrorKind::backend;
  }
}

CaptureError error_of(int err) { return {kind_of(err), pa_strerror(err)}; }

SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE: return SampleFormat::i16;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::f32;
    case PA_SAMPLE_U8: return SampleFormat::u8;
    case PA_SAMPLE_S32LE: return SampleFormat::i32;
    default: return SampleFormat::other;
  }
}

// Only two formats are ever requested from the server, which converts as needed: i16 stays as it
// is, anything else is delivered as 32-bit float.
pa_sample_format_t pulse_format(SampleFormat f) {
  return f == SampleFormat::i16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
}

// One connection to the server with its own main-loop thread. Every member is touched with
// the loop locked.
class Connection {
 public:
  ~Connection() {
    // Nothing was created, either because connect() was never called or because it got no loop.
    // Later failures in connect() leave their objects to this destructor, so each part is tested
    // before it is released.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    // The stream goes before the context it was made from.
    release_stream();
    if (context_) {
      // Disconnecting changes the context's state. With the callback still set and streaming_
      // true, an ordinary shutdown would be reported to on_error_ as a failure.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // The lock has to be given up before stop, which waits for the loop's thread; that thread may
    // need the lock to finish. For the same reason a Connection must not be destroyed from one of
    // its own callbacks.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  std::expected<void, CaptureError> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(CaptureError{CaptureErrorKind::backend, "no main loop"});
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Virelo");
    if (!context_) return std::unexpected(CaptureError{CaptureErrorKind::backend, "no context"});
    pa_context_set_state_callback(context_, &Connection::on_context_state, this);
    // No server is started on demand, so a machine without a running one fails here or in the wait
    // below. The loop's thread does not exist yet, which is why no lock is needed up to this
    // point.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(error_of(pa_context_errno(context_)));
    // Taken before the thread starts, so no state change can slip in between the first check and
    // the wait below.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return std::unexpected(CaptureError{CaptureErrorKind::backend, "main loop did not start"});
    }
    for (;;) {
      pa_context_state_t st = pa_context_get_state(context_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        int err = pa_context_errno(context_);
        pa_threaded_mainloop_unlock(loop_);
        // A context can fail without leaving a code; it is then treated as an unreachable server,
        // host_unavailable.
        return std::unexpected(error_of(err ? err : PA_ERR_CONNECTIONREFUSED));
      }
      // Gives up the lock while waiting and holds it again on return. on_context_state signals
      // every change, so the loop looks at the state again each time.
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  // The default source's format; nullopt without a default source.
  std::expected<std::optional<std::pair<std::string, StreamFormat>>, CaptureError> default_source() {
    pa_threaded_mainloop_lock(loop_);
    // Both queries share query_done_, so it is cleared before each one is sent; left true,
    // finish() would return before the answer came.
    query_done_ = false;
    source_name_.reset();
    pa_operation* op = pa_context_get_server_info(context_, &Connection::on_server_info, this);
    auto result = finish(op);
    // The second query needs the name from the first. A server without a default source leaves
    // source_name_ empty, and the result is nullopt rather than an error.
    if (result && source_name_) {
      query_done_ = false;
      found_ = false;
      op = pa_context_get_source_info_by_name(context_, source_name_->c_str(), &Connection::on_source_info, this);
      result = finish(op);
    }
    std::optional<std::pair<std::string, StreamFormat>> out;
    if (result && source_name_ && found_) out.emplace(*source_name_, source_format_);
    pa_threaded_mainloop_unlock(loop_);
    if (!result) {
      // A default source that went away before we asked is no source at all.
      if (result.error().kind == CaptureErrorKind::device_not_available) return std::optional<std::pair<std::string, StreamFormat>>();
      return std::unexpected(result.error());
    }
    return out;
  }

  std::expected<void, CaptureError> open_stream(const std::string& source, const StreamFormat& f, BlockFn on_block,
                                                ErrorFn on_error) {
    // Stored before a stream exists, so the loop's thread cannot be using them yet. Blocks may
    // arrive while this method still waits below, so they cannot be set later. Both are called on
    // the loop's thread with its lock held: they should return quickly and must not destroy the
    // stream.
    on_block_ = std::move(on_block);
    on_error_ = std::move(on_error);
    pa_sample_spec spec{pulse_format(f.format), f.rate, static_cast<std::uint8_t>(f.channels)};
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "Virelo dictation", &spec, nullptr);
    if (!stream_) {
      int err = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      return std::unexpected(error_of(err));
    }
    pa_stream_set_state_callback(stream_, &Connection::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &Connection::on_read, this);
    pa_stream_set_moved_callback(stream_, &Connection::on_moved, this);
    pa_stream_set_overflow_callback(stream_, &Connection::on_overflow, this);
    // Blocks of about 20 ms, as an input library's default buffer would deliver.
    pa_buffer_attr attr{};
    // The largest value leaves the buffer's upper limit to the server.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 20000 microseconds of 48000 Hz stereo float are 960 frames of 8 bytes, so 7680 bytes a
    // block.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      int err = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      return std::unexpected(error_of(err));
    }
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        int err = pa_context_errno(context_);
        pa_threaded_mainloop_unlock(loop_);
        return std::unexpected(error_of(err ? err : PA_ERR_UNKNOWN));
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // From here on nobody waits for the stream, so the state callbacks report failures through
    // on_error_. Before this point a failure is returned by this method and must not be reported a
    // second time.
    streaming_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

 private:
  // Waits for one query with the loop locked, and takes over the caller's reference to op. It ends
  // when the answer is in, the operation is no longer running or the connection has failed, and
  // turns the last two into an error where one is known.
  std::expected<void, CaptureError> finish(pa_operation* op) {
    if (!op) return std::unexpected(error_of(pa_context_errno(context_)));
    while (!query_done_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    // When the connection breaks the answer may never come, so the context is checked before the
    // query's own result.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return std::unexpected(error_of(pa_context_errno(context_)));
    // Reading the error also clears it, so it cannot fail the next query.
    if (query_error_) return std::unexpected(error_of(std::exchange(query_error_, 0)));
    return {};
  }

  void release_stream() {
    if (!stream_) return;
    // Callbacks are removed before the disconnect, so that an intended end is not reported as a
    // lost device.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_context_state(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    // Wakes connect(), finish() or open_stream(), whichever waits on the loop; with no waiter it
    // has no effect.
    pa_threaded_mainloop_signal(me->loop_, 0);
    // The server going away while we record is the microphone going away.
    if (me->streaming_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) me->report(error_of(pa_context_errno(c)));
  }
  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* me = static_cast<Connection*>(self);
    // info is valid only during the callback, so the name is copied into the member.
    if (info && info->default_source_name && *info->default_source_name) me->source_name_ = info->default_source_name;
    me->query_done_ = true;
    pa_threaded_mainloop_signal(me->loop_, 0);
  }
  static void on_source_info(pa_context* c, const pa_source_info* info, int eol, void* self) {
    auto* me = static_cast<Connection*>(self);
    // The server answers with one call for each match and a closing call. For a known name that is
    // (info, 0), which stores the format, then (null, 1), which ends the wait. An unknown name
    // gives a negative eol, whose error default_source() turns into "no source".
    if (eol < 0) {
      me->query_error_ = pa_context_errno(c);
    } else if (info) {
      me->found_ = true;
      me->source_format_ = {format_of(info->sample_spec.format), info->sample_spec.rate, info->sample_spec.channels};
    }
    if (eol != 0) {
      me->query_done_ = true;
      pa_threaded_mainloop_signal(me->loop_, 0);
    }
  }
  static void on_stream_state(pa_stream* s, void* self) {
    auto* me = static_cast<Connection*>(self);
    pa_threaded_mainloop_signal(me->loop_, 0);
    if (me->streaming_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      int err = pa_context_errno(me->context_);
      me->report(error_of(err ? err : PA_ERR_KILLED));
    }
  }
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<Connection*>(self);
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      // Nothing is buffered, so there is no fragment to drop.
      if (n == 0) return;
      // A null pointer with a nonzero size marks a gap in the recording. It carries no samples for
      // the caller but still has to be dropped, or the next peek would return it again.
      if (data) me->on_block_(std::span(static_cast<const std::byte*>(data), n));
      pa_stream_drop(s);
    }
  }
  static void on_moved(pa_stream*, void* self) {
    static_cast<Connection*>(self)->report({CaptureErrorKind::route_changed, "stream moved to another source"});
  }
  static void on_overflow(pa_stream*, void* self) {
    static_cast<Connection*>(self)->report({CaptureErrorKind::xrun, "overflow"});
  }
  // A broken connection can fail both the context and its stream, and each callback reports here;
  // failed_ lets only the first through. Moves and overflows are events of a stream that may go
  // on, so they neither set failed_ nor are held back by it.
  void report(const CaptureError& e) {
    if (failed_ && e.kind != CaptureErrorKind::route_changed && e.kind != CaptureErrorKind::xrun) return;
    if (e.kind != CaptureErrorKind::route_changed && e.kind != CaptureErrorKind::xrun) failed_ = true;
    if (on_error_) on_error_(e);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool query_done_ = false;
  bool found_ = false;
  int query_error_ = 0;
  bool streaming_ = false;
  bool failed_ = false;  // one report of a stream that ended is enough
  std::optional<std::string> source_name_;
  StreamFormat source_format_;
  BlockFn on_block_;
  ErrorFn on_error_;
};

class PulseStream final : public CaptureStream {
 public:
  // Owns the connection, so destroying the stream ends the recording and stops the loop's thread.
  explicit PulseStream(std::unique_ptr<Connection> c) : connection_(std::move(c)) {}
  // The record stream runs from its connection on; there is nothing more to start.
  std::expected<void, CaptureError> start() override { return {}; }

 private:
  std::unique_ptr<Connection> connection_;
};

// Remembers in source_ which source default_input() found and records from it by name, so
// default_input() has to succeed before open(). Each method uses a connection of its own: the
// query's ends with the call, the recording's lives on in the returned stream.
class PulseBackend final : public CaptureBackend {
 public:
  std::expected<std::optional<StreamFormat>, CaptureError> default_input() override {
    Connection c;
    if (auto ok = c.connect(); !ok) return std::unexpected(ok.error());
    auto source = c.default_source();
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::optional<StreamFormat>();
    source_ = (*source)->first;
    return (*source)->second;
  }
  std::expected<std::unique_ptr<CaptureStream>, CaptureError> open(const StreamFormat& format, BlockFn on_block,
                                                                  ErrorFn on_error) override {
    auto c = std::make_unique<Connection>();
    if (auto ok = c->connect(); !ok) return std::unexpected(ok.error());
    // On failure c goes out of scope, and its destructor removes the half-open stream and the
    // connection.
    if (auto ok = c->open_stream(source_, format, std::move(on_block), std::move(on_error)); !ok)
      return std::unexpected(ok.error());
    return std::make_unique<PulseStream>(std::move(c));
  }

 private:
  std::string source_;
};

}  // namespace

std::unique_ptr<CaptureBackend> pulse_capture_backend() { return std::make_unique<PulseBackend>(); }

}  // namespace voice
