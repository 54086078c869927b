/*
 * Runs one voice session from the captured audio to the final text. A coroutine drains the shared
 * buffer at intervals, lets the segmenter find utterances, has the recogniser turn them into text
 * and emits the text so far. A second coroutine reports the level until the shared stop flag is
 * set. At the end the session is removed from the shared state under its lock, a living recogniser
 * is kept there for a limited time, and the outcome wakes whoever waits for it.
 */
#include "voice/session.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/log.h"
#include "kit/text.h"
#include "voice/log_target.h"

namespace voice {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void SessionOutcome::set(kit::Result<std::string> value) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    waiters.swap(waiters_);
  }
  // Called after the lock is released, so a waiter may use this object again without deadlock.
  // Storing the value and taking the waiters under one lock means a wait() that comes later finds
  // the value instead of queueing unseen.
  for (auto& w : waiters) w();
}

bool SessionOutcome::done() {
  std::lock_guard lock(mu_);
  return value_.has_value();
}

asio::awaitable<kit::Result<std::string>> SessionOutcome::wait() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex](auto handler) {
        // std::function needs something copyable and the handler can only be moved, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting brings the waiting coroutine back on its own executor, not on the thread that
        // called set().
        auto resume = [ex, h] { asio::post(ex, [h] { std::move (*h)(); }); };
        std::unique_lock lock(mu_);
        if (value_) {
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  std::lock_guard lock(mu_);
  // Returns a copy, so several waiters can each get the result.
  co_return *value_;
}

float level_value(float rms) {
  // The lower bound keeps log10 away from zero. The scale runs from -50 dB as 0 to -10 dB as 1, so
  // an rms of 0.1, which is -20 dB, gives 0.75.
  const float db = 20.0f * std::log10(std::max(rms, 0.00001f));
  return std::clamp((db + 50.0f) / 40.0f, 0.0f, 1.0f);
}

void emit_voice_text(const VoiceEnv& env, std::uint64_t serial, const std::string& text) {
  nlohmann::ordered_json payload{{"serial", serial}, {"text", text}};
  // Recognised text may hold broken UTF-8; the replace handler substitutes it where dump() would
  // otherwise throw.
  if (env.emit) env.emit("voice://text", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<void> emit_voice_levels(std::shared_ptr<VoiceEnv> env, std::shared_ptr<std::atomic<bool>> stop,
                                        std::shared_ptr<SharedAudio> audio, std::uint64_t serial) {
  // The flag is looked at once per 100 ms, so the task may outlast the session briefly. It holds
  // shared pointers to what it uses for that reason.
  while (!stop->load()) {
    nlohmann::json payload = nlohmann::json::array({serial, level_value(audio->level())});
    if (env->emit) env->emit("voice://level", payload.dump());
    co_await env->clock->sleep_for(100ms);
  }
}

namespace {

asio::awaitable<void> expire_warm_recognizer(std::shared_ptr<VoiceEnv> env, std::shared_ptr<VoiceState> state,
                                             std::uint64_t generation) {
  co_await env->clock->sleep_for(env->warm_for);
  auto guard = co_await state->lock.lock();
  // Checked under the lock after the sleep: a later schedule has raised the generation, and a
  // running session also blocks the release, so an old timer does nothing.
  if (state->expiry_generation == generation && !state->session) state->warm.reset();
}

const char* reason_name(EndReason r) {
  switch (r) {
    case EndReason::stopped: return "Stopped";
    case EndReason::done: return "Done";
    case EndReason::idle: return "Idle";
  }
  return "";
}

std::string wire_name(EndReason r) { return kit::ascii_lower(reason_name(r)); }

}  // namespace

void schedule_warm_expiry(const std::shared_ptr<VoiceEnv>& env, const std::shared_ptr<VoiceState>& state) {
  // Raising the generation cancels earlier timers in effect, though they still sleep to their end.
  const std::uint64_t generation = ++state->expiry_generation;
  asio::co_spawn(env->executor, expire_warm_recognizer(env, state, generation), asio::detached);
}

asio::awaitable<void> finish_voice_session(std::shared_ptr<VoiceEnv> env, std::shared_ptr<VoiceState> state,
                                           std::uint64_t serial, std::unique_ptr<Recognizer> recognizer,
                                           kit::Result<std::string> result, std::string reason, bool cancelled) {
  {
    auto guard = co_await state->lock.lock();
    // The serial is compared because another session may have taken the slot by now, and that one
    // must be left alone.
    if (state->session && state->session->serial == serial) {
      std::optional<VoiceSession> ended = std::move(state->session);
      state->session.reset();
      ended.reset();  // stops and joins the capture thread
    }
    // A null recogniser, as the failure path passes, or a dead one is not kept for the next
    // session.
    if (recognizer && recognizer_alive(*recognizer)) {
      state->warm = std::move(recognizer);
      schedule_warm_expiry(env, state);
    }
    recognizer.reset();
  }
  // Placed after the cleanup: a cancelled session still frees its slot and hands back its
  // recogniser, but sends no ended event.
  if (cancelled) co_return;
  const std::string text = result ? *result : std::string();
  const std::string error = result ? std::string() : result.error().message();
  VLOG_INFO(kLogTarget, "voice #{} ended: {}, {} chars{}", serial, reason, kit::utf8_length(text),
            result ? std::string() : "，" + error);
  nlohmann::ordered_json payload{{"serial", serial}, {"text", text}, {"reason", reason}, {"error", nullptr}};
  if (!result) payload["error"] = error;
  if (env->emit) env->emit("voice://ended", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<kit::Result<std::string>> run_voice_session(SessionInputs in) {
  auto env = in.env;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, emit_voice_levels(env, in.stop, in.audio, in.serial), asio::detached);

  std::unique_ptr<Recognizer> rec;
  std::optional<kit::Error> failure;
  if (in.warm && recognizer_alive(*in.warm)) {
    rec = std::move(in.warm);
  } else {
    // The dead recogniser is let go before a new one is started.
    in.warm.reset();
    auto started = co_await start_recognizer(in.component_dir, env->recognizer);
    if (started) rec = std::move(*started);
    else failure = kit::Error(started.error().chain());
  }

  Segmenter seg;
  SessionText text;
  std::uint64_t total = 0;
  EndReason reason = EndReason::stopped;
  auto emit_now = [&] {
    if (!in.cancel->load()) emit_voice_text(*env, in.serial, join_text(text.committed, text.pending));
  };

  while (!failure) {
    // Tested before the sleep, so a stop is noticed after at most one 120 ms pause plus any
    // recognition under way. Audio arriving meanwhile waits in the shared buffer.
    if (in.stop->load()) {
      reason = EndReason::stopped;
      break;
    }
    co_await env->clock->sleep_for(120ms);
    auto samples = drain_audio(*in.audio);
    total += samples.size();
    segmenter_push(seg, samples);
    if (seg.in_speech) {
      // The utterance ends after 0.7 seconds of silence, or at 25 seconds of buffer even if the
      // speaker goes on.
      if (seg.silence >= 11200 || seg.buffer.size() >= 400000) {
        segmenter_reset_cut(seg);
        std::vector<float> segment = std::move(seg.buffer);
        // A moved-from vector has no promised content, so it is cleared before the next push
        // appends to it.
        seg.buffer.clear();
        auto r = co_await recognize_segment(*rec, segment);
        if (!r) {
          failure = std::move(r.error());
          break;
        }
        commit_text(text, *r);
        emit_now();
      } else if (seg.speech >= 8000 && seg.since_interim >= 9600) {
        seg.since_interim = 0;
        // A copy, because the utterance is still growing and will be recognised again as a whole
        // when it is cut.
        std::vector<float> copy = seg.buffer;
        auto r = co_await recognize_segment(*rec, copy);
        if (!r) {
          failure = std::move(r.error());
          break;
        }
        // A stop that arrived during the recognition makes this interim text pointless: the final
        // pass below handles the same buffer.
        if (!in.stop->load()) {
          text.pending = strip_interim_end(clean_segment_text(*r));
          emit_now();
        }
      }
    }
    // Whole seconds are compared, so "more than 2" is reached at 3 seconds of quiet, or 48000
    // samples. This needs some text; without any, the session waits for 30 seconds below.
    if ((!text.committed.empty() || !text.pending.empty()) && full_seconds(seg.idle) > 2) {
      reason = EndReason::done;
      break;
    }
    if (full_seconds(seg.idle) > 29) {
      reason = EndReason::idle;
      break;
    }
  }

  std::string final_text;
  if (!failure) {
    // Picks up what was captured after the last drain, so the final words before a stop are not
    // lost.
    auto samples = drain_audio(*in.audio);
    total += samples.size();
    segmenter_push(seg, samples);
    VLOG_INFO(kLogTarget, "voice session ended ({}) after {}s of audio", reason_name(reason),
              fmt::format("{:.1f}", static_cast<double>(total) / 16000.0));
    // Has to be read before the reset clears it.
    const bool was_speaking = seg.in_speech;
    std::vector<float> tail = std::move(seg.buffer);
    seg.buffer.clear();
    segmenter_reset_cut(seg);
    if (!was_speaking && !buffer_holds_speech(tail, seg.noise)) tail.clear();
    // Less than 0.2 seconds is not sent for recognition.
    if (tail.size() < 3200) tail.clear();
    if (!tail.empty()) {
      auto r = co_await recognize_segment(*rec, tail);
      if (r) commit_text(text, *r);
      else failure = std::move(r.error());
    } else {
      // With no tail left to recognise, the last interim text becomes final. It is moved out first
      // because commit_text clears pending.
      std::string pending = std::move(text.pending);
      commit_text(text, pending);
    }
    if (!failure) {
      final_text = join_text(text.committed, text.pending);
      emit_now();
    }
  }

  in.stop->store(true);  // also ends the level task
  if (failure) {
    const std::string message = failure->chain();
    // No recogniser is passed on, so one that has just failed is not kept. The event carries the
    // error and an empty text, even if some text was committed before.
    co_await finish_voice_session(env, in.state, in.serial, nullptr, kit::fail(message), "error", in.cancel->load());
    co_return kit::fail(message);
  }
  co_await finish_voice_session(env, in.state, in.serial, std::move(rec), final_text, wire_name(reason),
                                in.cancel->load());
  co_return final_text;
}

std::shared_ptr<SessionOutcome> spawn_voice_session(SessionInputs in) {
  auto outcome = std::make_shared<SessionOutcome>();
  // The session and its level task share this strand, so they never run at the same time even on a
  // pool of threads.
  auto strand = asio::make_strand(in.env->executor);
  asio::co_spawn(strand, run_voice_session(std::move(in)),
                 [outcome](std::exception_ptr e, kit::Result<std::string> r) {
                   // An exception becomes a failed outcome, so those waiting in wait() are still
                   // woken.
                   if (e) {
                     std::string what = "unknown";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       what = x.what();
                     } catch (...) {
                     }
                     outcome->set(kit::fail("语音识别出错了：" + what));
                     return;
                   }
                   outcome->set(std::move(r));
                 });
  return outcome;
}

}  // namespace voice
