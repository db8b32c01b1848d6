// Fuzz target: one request message as the pipe server hands it to the decoder, frame and JSON.
// Every input is tried twice: as the whole message, and as the JSON body of a valid frame, so the
// fuzzer reaches the JSON reader without first having to find the header. Any input must give a
// request or one error text, without a crash or a sanitizer report, and a request id that was read
// must come back unchanged through the response writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "service/ipc/frame.hpp"

using namespace orvik;
using namespace orvik::service::ipc;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The request id of a request that has one.
const std::string* request_id(const IpcRequest& r) {
    return std::visit(
        [](const auto& v) -> const std::string* {
            if constexpr (requires { v.request_id; })
                return &v.request_id;
            else
                return nullptr;
        },
        r.kind);
}

void check_request(const IpcRequest& request) {
    const std::string* id = request_id(request);
    if (id == nullptr) return;
    // The answer carries the id back: it is written as JSON that reads back to the same text.
    const std::string written = serialize_ipc_response({IpcResponse::Ok{*id}});
    auto back = json::parse_value(written);
    check(back.has_value());
    check((*back)["request_id"].get<std::string>() == *id);
    check((*back)["type"] == "ok");
    auto frame = encode_ipc_response({IpcResponse::Ok{*id}});
    check(frame.has_value() == (written.size() <= IPC_MAX_BODY));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // As the whole message.
    auto raw = decode_ipc_request(bytes);
    if (raw) {
        check(size >= IPC_HEADER_LEN && bytes.starts_with(IPC_MAGIC));
        check_request(*raw);
    } else {
        check(!raw.error().empty());
        if (size < IPC_HEADER_LEN) check(raw.error() == "ipc truncated");
    }

    // As the body of a valid frame: the frame adds nothing and takes nothing away.
    if (size <= IPC_MAX_BODY) {
        auto framed = decode_ipc_request(encode_ipc_frame(bytes));
        auto body = deserialize_ipc_request(bytes);
        check(framed.has_value() == body.has_value());
        if (framed) {
            check(*framed == *body);
            check_request(*framed);
        } else {
            check(framed.error() == body.error());
            check(!framed.error().starts_with("ipc ") && !framed.error().starts_with("bad ipc"));
        }
    }
    return 0;
}
