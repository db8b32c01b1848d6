// Decoding a full-size inbound peer_signal: the largest message the session ever has to parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "signaling/codec.hpp"

using namespace orvik::signaling;

namespace {

// A peer_signal of exactly 16384 bytes whose payload looks like a session description with ICE
// candidates: long strings with escapes, short keys, numbers and a few nested objects.
std::string full_size_peer_signal() {
    std::string candidates;
    std::string message;
    for (int i = 0;; ++i) {
        std::string next = candidates + (i ? "," : "") +
                           R"({"candidate":"candidate:)" + std::to_string(1000 + i) +
                           R"( 1 udp 2122260223 192.168.1.)" + std::to_string(i % 250) +
                           R"( 5)" + std::to_string(1000 + i) + R"( typ host generation 0","sdpMid":"0","sdpMLineIndex":0})";
        std::string candidate_message =
            R"({"v":1,"type":"peer_signal","session_id":"9b1c6a52-3f0e-4d7a-8c1e-5a2b7d9e0f11","from_device_id":"dev-7f3a",)"
            R"("payload":{"kind":"offer","sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n)"
            R"(a=group:BUNDLE 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=rtcp-mux\r\n",)"
            R"("candidates":[)" + next + R"(],"pad":")";
        if (candidate_message.size() + 3 > SIGNALING_MAX_MESSAGE_BYTES) break;
        candidates = std::move(next);
        message = std::move(candidate_message);
    }
    const std::size_t pad = SIGNALING_MAX_MESSAGE_BYTES - message.size() - 3;
    message += std::string(pad, 'p') + R"("}})";
    if (message.size() != SIGNALING_MAX_MESSAGE_BYTES || !decode_server_message(message)) std::abort();
    return message;
}

void BM_DecodePeerSignal16KiB(benchmark::State& state) {
    const std::string message = full_size_peer_signal();
    for (auto _ : state) {
        auto decoded = decode_server_message(message);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_DecodePeerSignal16KiB);

}  // namespace
