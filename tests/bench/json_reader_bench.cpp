// Throughput of the system's two busiest readers, each through the function the product calls:
// the pipe's request reader on the largest request the pipe takes (a post_outbound_signal whose
// body fills the 64 KiB frame limit), and the trust store's parser on a trust file of 100 devices.
// Beside them, the bare reader skipping the same request body, as the floor the request reader
// builds on.
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <benchmark/benchmark.h>

#include "common/json/reader.hpp"
#include "service/ipc/frame.hpp"
#include "service/trust_store.hpp"

namespace {

namespace ipc = orvik::service::ipc;

// A peer signal of exactly `size` bytes: a session description with its line breaks escaped, and
// nested candidate records with strings, integers, floats and flags, padded at the end.
std::string signal_payload(std::size_t size) {
    std::string sdp;
    for (int i = 0; sdp.size() < size * 3 / 8; ++i) {
        sdp += "a=candidate:" + std::to_string(1000 + i) +
               " 1 udp 2122260223 192.168.1." + std::to_string(i % 250) + " 5" + std::to_string(1000 + i) +
               " typ host generation 0 network-id 1 network-cost 10\\r\\n";
    }
    std::string candidates;
    for (int i = 0; candidates.size() < size * 5 / 8 - 1024; ++i) {
        if (i > 0) candidates += ",";
        candidates += R"({"candidate":"candidate:)" + std::to_string(842163049 + i) +
                      R"( 1 udp 1677729535 203.0.113.)" + std::to_string(i % 250) + R"( 61)" + std::to_string(100 + i % 900) +
                      R"( typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Xy7e network-cost 999","sdpMid":"0",)"
                      R"("sdpMLineIndex":)" + std::to_string(i % 3) + R"(,"usernameFragment":"Xy7e","stats":{"rtt":0.0)" +
                      std::to_string(i % 97) + R"(,"priority":-)" + std::to_string(i) + R"(,"relay":false,"ok":true}})";
    }
    std::string payload = R"({"kind":"offer","sdp":")" + sdp + R"(","candidates":[)" + candidates + R"(],"meta":{"v":1,"n":null,"pad":""}})";
    if (payload.size() > size) std::abort();
    payload.insert(payload.size() - 3, size - payload.size(), '.');
    return payload;
}

// The request body of exactly IPC_MAX_BODY bytes, its payload taking all the room the other
// fields leave.
constexpr std::string_view REQUEST_BEFORE_PAYLOAD =
    R"({"type":"post_outbound_signal","request_id":"r","session_id":"s","payload":)";
constexpr std::string_view REQUEST_AFTER_PAYLOAD = R"(,"client_kind":"session_host"})";
constexpr std::size_t PAYLOAD_BYTES = ipc::IPC_MAX_BODY - REQUEST_BEFORE_PAYLOAD.size() - REQUEST_AFTER_PAYLOAD.size();

std::string pipe_request_body() {
    return std::string(REQUEST_BEFORE_PAYLOAD) + signal_payload(PAYLOAD_BYTES) + std::string(REQUEST_AFTER_PAYLOAD);
}

// The frame as a session host sends it; refused here, before any timing, unless the service's
// own reader takes it as the signal request it is meant to be.
std::string pipe_request_frame() {
    const std::string frame = ipc::encode_ipc_frame(pipe_request_body());
    const auto request = ipc::decode_ipc_request(frame);
    const auto* post = request ? std::get_if<ipc::IpcRequest::PostOutboundSignal>(&request->kind) : nullptr;
    if (frame.size() != ipc::IPC_MAX_FRAME || post == nullptr || post->client_kind != ipc::ClientKind::SessionHost ||
        !post->payload.is_object())
        std::abort();
    return frame;
}

std::string trust_file() {
    orvik::service::UnattendedConfig config;
    config.enabled = true;
    config.trust_generation = 12;
    for (int i = 0; i < 100; ++i) {
        orvik::service::TrustedDevice d;
        d.public_key_b64 = "MCowBQYDK2VwAyEA" + std::to_string(1000000 + i) + "x8E2bZcN0aQk3pLwT9vR4sYqU1o=";
        d.device_id = "device-" + std::to_string(i);
        d.display_id = std::to_string(100 + i) + " 456 789";
        if (i % 2 == 0) d.label = "Laptop " + std::to_string(i);
        d.screen_view = true;
        d.screen_control = i % 3 == 0;
        d.clipboard = true;
        d.file_send = i % 5 == 0;
        d.created_unix = 1700000000 + static_cast<std::uint64_t>(i);
        config.devices.push_back(d);
    }
    return orvik::service::serialize_trust_config(config);
}

// What the pipe server does with each message it receives: the header checked, then the body
// read into the request, the payload into a generic value.
void BM_DecodePipeRequest64KiB(benchmark::State& state) {
    const std::string frame = pipe_request_frame();
    for (auto _ : state) {
        auto request = ipc::decode_ipc_request(frame);
        if (!request) state.SkipWithError("request did not read");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    state.counters["payload_bytes"] = static_cast<double>(PAYLOAD_BYTES);
}
BENCHMARK(BM_DecodePipeRequest64KiB);

// Not a path of the service: the bare reader checking and skipping the same body, no value built.
// Its raw scanning speed, the floor under the request reader above.
void BM_ReaderRawScanOfTheSameBody(benchmark::State& state) {
    const std::string body = pipe_request_body();
    for (auto _ : state) {
        orvik::json::Reader reader(body);
        if (!reader.skip_value() || !reader.finish()) state.SkipWithError("request did not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReaderRawScanOfTheSameBody);

// The trust store's parser, which load_trust_config runs on the file's text.
void BM_TrustFileOf100Devices(benchmark::State& state) {
    const std::string text = trust_file();
    for (auto _ : state) {
        auto config = orvik::service::parse_trust_config(text);
        if (!config || config->devices.size() != 100) state.SkipWithError("trust file did not read");
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TrustFileOf100Devices);

}  // namespace
