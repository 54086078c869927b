// Remote control's own costs, in process (the relay's network is left out): a phone frame to
// "remote://message" (aim: p95 under 50 ms end to end, of which this is the desktop's share),
// a 24 MiB message sealed into frames and joined again by a phone (MB/s), and a handshake
// from hs1 to the session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>

#include "kit/testing/testing.h"
#include "remote/channel.h"
#include "remote/relay.h"
#include "remote/send.h"
#include "remote/state.h"

namespace {

using namespace remote;

// Drives the desktop's side of remote control with each benchmark playing the phone: it hands
// frames to handle_phone_message or takes the desktop's frames from the queue and opens them.
// Bench is the common set-up, a Remote with an identity, one registered phone and a queue where
// the relay would be. The first two benchmarks put session keys in place by hand, while the third
// goes through the handshake. kPid ties the phone's config entry, its session and its frames
// together.
const std::string kPid = "0123456789abcdef";

struct Bench {
  // Declared first, because out takes its executor while the members are being initialised.
  kit::Runtime rt{1, 1};
  std::shared_ptr<Remote> remote = std::make_shared<Remote>();
  std::shared_ptr<RelayQueue> out = std::make_shared<RelayQueue>(rt.executor());
  Ed25519Key phone = *ed25519_generate();
  std::atomic<int> messages{0};
  Bench() {
    remote->identity = *ed25519_generate();
    remote->config.desktop_id = "00112233445566778899aabbccddeeff";
    remote->config.phones.push_back({kPid, "甲", b64url(phone.public_key), 1, 1});
    remote->env.runtime = &rt;
    remote->env.emit = [this](const std::string& e, const std::string&) {
      if (e == "remote://message") ++messages;
    };
    remote->runtime.relay_queue = out;
    remote->data_dir = "/nonexistent";  // remote.json writes fail silently
  }
  // rt is destroyed last of the members, so it is stopped here while the queue and the counter
  // that emit writes to still exist.
  ~Bench() { rt.shutdown(); }
  // The keys are named from the desktop's side: the phone seals with recv and opens with send.
  PhoneSession& session(const Bytes& recv, const Bytes& send) {
    auto& s = remote->runtime.sessions[kPid];
    s.recv_key = recv;
    s.send_key = send;
    return s;
  }
};

// The index is cut to a whole number: for ten repetitions 0.95 × 9 = 8.55 gives index 8, the ninth
// smallest. v must not be empty, or size() - 1 wraps around.
double p95(const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
}

void BM_PhoneFrameToMessage(benchmark::State& state) {
  Bench b;
  const Bytes key(32, 3);
  auto& s = b.session(key, Bytes(32, 4));
  const std::string plain = R"({"m":{"m":"send","p":{"cid":"c-1","text":"你好，帮我看看这个文件","thread":"t-1"},"q":"q-1"}})";
  for (auto _ : state) {
    state.PauseTiming();
    // The same counter value goes into the seal and into n. It is read through the reference s
    // each time, so it follows the session.
    kit::Json frame{{"c", b64url(seal(key, s.recv_counter, plain))}, {"k", "e"}, {"n", s.recv_counter}};
    state.ResumeTiming();
    handle_phone_message(b.remote, kPid, frame);
  }
  // Shows whether the frames really became messages; a fast run that counts none measured
  // something else.
  state.counters["messages"] = b.messages.load();
}
BENCHMARK(BM_PhoneFrameToMessage)->Repetitions(10)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

void BM_Seal24MiBAndJoin(benchmark::State& state) {
  Bench b;
  const Bytes send(32, 5);
  b.session(Bytes(32, 6), send);
  // The two bytes left out are the quotation marks of the JSON text, which makes it exactly 64 ×
  // 393,216 = 25,165,824 bytes.
  const kit::Json message(std::string(64 * 393216 - 2, 'x'));
  for (auto _ : state) {
    if (!send_message_to(*b.remote, kPid, message)) state.SkipWithError("send failed");
    std::string joined;
    while (auto t = b.out->try_next()) {
      auto env = kit::Json::parse(*t);
      const auto& f = env["m"];
      // Each frame has two layers of base64url: one around the sealed bytes, one around the piece
      // of the message inside the opened JSON.
      auto plain = open_sealed(send, f["n"].get<std::uint64_t>(), *b64url_decode(f["c"].get<std::string>()));
      auto part = kit::Json::parse(std::string(plain->begin(), plain->end()));
      auto bytes = *b64url_decode(part["p"]["b"].get<std::string>());
      joined.append(bytes.begin(), bytes.end());
    }
    benchmark::DoNotOptimize(joined);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 393216);
}
BENCHMARK(BM_Seal24MiBAndJoin)->Unit(benchmark::kMillisecond);

void BM_Hs1ToSession(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    auto eph = *x25519_generate();
    const Bytes nonce = random_bytes(16);
    handle_phone_message(b.remote, kPid, {{"e", b64url(eph.public_key)}, {"k", "hs1"}, {"n", b64url(nonce)}});
    auto hs2 = kit::Json::parse(*b.out->try_next())["m"];
    auto de = *b64url_decode(hs2["e"].get<std::string>());
    auto dn = *b64url_decode(hs2["n"].get<std::string>());
    // The transcript joins both sides' ephemeral keys and nonces. The phone signs it with its
    // long-term key, whose public half is in the config.
    const std::string t = handshake_transcript(b.remote->config.desktop_id, kPid, eph.public_key, de, nonce, dn);
    handle_phone_message(b.remote, kPid, {{"k", "hs3"}, {"sig", b64url(ed25519_sign(b.phone, "hs3|" + t))}});
    if (!b.remote->runtime.sessions.contains(kPid)) state.SkipWithError("no session");
  }
}
BENCHMARK(BM_Hs1ToSession)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
