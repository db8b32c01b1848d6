// Throughput of the strict JSON reader on the system's two busiest inputs: a pipe request that
// carries a 64 KiB signal payload (read into a generic value), and a trust file of 100 devices.
#include <string>

#include <benchmark/benchmark.h>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "service/trust_store.hpp"

namespace {

// A peer signal of about 64 KiB: a session description with its line breaks escaped, and
// nested candidate records with strings, integers, floats and flags.
std::string signal_payload() {
    std::string sdp;
    for (int i = 0; sdp.size() < 24 * 1024; ++i) {
        sdp += "a=candidate:" + std::to_string(1000 + i) +
               " 1 udp 2122260223 192.168.1." + std::to_string(i % 250) + " 5" + std::to_string(1000 + i) +
               " typ host generation 0 network-id 1 network-cost 10\\r\\n";
    }
    std::string candidates;
    for (int i = 0; candidates.size() < 40 * 1024 - 512; ++i) {
        if (i > 0) candidates += ",";
        candidates += R"({"candidate":"candidate:)" + std::to_string(842163049 + i) +
                      R"( 1 udp 1677729535 203.0.113.)" + std::to_string(i % 250) + R"( 61)" + std::to_string(100 + i % 900) +
                      R"( typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag Xy7e network-cost 999","sdpMid":"0",)"
                      R"("sdpMLineIndex":)" + std::to_string(i % 3) + R"(,"usernameFragment":"Xy7e","stats":{"rtt":0.0)" +
                      std::to_string(i % 97) + R"(,"priority":-)" + std::to_string(i) + R"(,"relay":false,"ok":true}})";
    }
    std::string payload = R"({"kind":"offer","sdp":")" + sdp + R"(","candidates":[)" + candidates + R"(],"meta":{"v":1,"n":null,"pad":""}})";
    // Exactly 64 KiB.
    payload.insert(payload.size() - 3, 65536 - payload.size(), '.');
    return payload;
}

std::string pipe_request() {
    return R"({"type":"post_outbound_signal","request_id":"r","session_id":"s","payload":)" + signal_payload() +
           R"(,"client_kind":"session_host"})";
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

// The request read the way the pipe reads it: the object's entries, the payload into a
// generic value, the rest checked and skipped.
void BM_PipeRequestWith64KiBPayload(benchmark::State& state) {
    const std::string body = pipe_request();
    for (auto _ : state) {
        orvik::json::Reader reader(body);
        nlohmann::json payload;
        bool ok = reader.begin_object().has_value();
        while (ok) {
            auto key = reader.next_key();
            if (!key || !*key) break;
            const bool is_payload = **key == "payload";
            ok = reader.colon().has_value() &&
                 (is_payload ? orvik::json::read_value(reader, payload) : reader.skip_value()).has_value();
        }
        ok = ok && reader.end_object() && reader.finish();
        if (!ok || !payload.is_object()) state.SkipWithError("request did not read");
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
    state.counters["payload_bytes"] = static_cast<double>(signal_payload().size());
}
BENCHMARK(BM_PipeRequestWith64KiBPayload);

// The payload alone, checked and skipped (no value built): the reader's own scanning speed.
void BM_PipeRequestSkipped(benchmark::State& state) {
    const std::string body = pipe_request();
    for (auto _ : state) {
        orvik::json::Reader reader(body);
        if (!reader.skip_value() || !reader.finish()) state.SkipWithError("request did not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_PipeRequestSkipped);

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
