// The pipe's frame: the header checks of a request message, and the framing of a response with
// its body limit.
#include <gtest/gtest.h>

#include <string>

#include "service/ipc/frame.hpp"

using namespace orvik;
using namespace orvik::service::ipc;

namespace {

// A header with any magic, version and length, followed by `body`.
std::string message(std::string_view magic, std::uint16_t version, std::uint32_t length, std::string_view body) {
    std::string m(magic);
    m.push_back(static_cast<char>(version & 0xFF));
    m.push_back(static_cast<char>(version >> 8));
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    m.append(body);
    return m;
}

std::string framed(std::string_view body) { return message("OIPC", 1, static_cast<std::uint32_t>(body.size()), body); }

const std::string STATUS = R"({"type":"get_status","request_id":"r"})";

std::string decode_error(const std::string& m) {
    auto r = decode_ipc_request(m);
    return r ? "<decoded>" : r.error();
}

}  // namespace

TEST(IpcFrame, RequestHeaderChecks) {
    struct Case {
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {std::string("OIPC\x01\x00\x00\x00\x00", 9), "ipc truncated"},
        {"", "ipc truncated"},
        {message("XIPC", 1, 0, ""), "bad ipc magic"},
        {message("oipc", 1, 0, ""), "bad ipc magic"},
        {message("OIPC", 2, 0, ""), "unsupported ipc version 2"},
        {message("OIPC", 0, 0, ""), "unsupported ipc version 0"},
        // Little-endian: the bytes 00 01 are 256, not 1.
        {message("OIPC", 256, 0, ""), "unsupported ipc version 256"},
        {message("OIPC", 1, 65537, std::string(65537, ' ')), "ipc length invalid"},
        {message("OIPC", 1, 100, std::string(50, ' ')), "ipc length invalid"},
        {message("OIPC", 1, 0xFFFFFFFF, ""), "ipc length invalid"},
        // A header written on its own, before the body: the length exceeds what is there.
        {message("OIPC", 1, static_cast<std::uint32_t>(STATUS.size()), ""), "ipc length invalid"},
        // The magic is checked before the version, the version before the length.
        {message("XIPC", 2, 70000, ""), "bad ipc magic"},
        {message("OIPC", 2, 70000, ""), "unsupported ipc version 2"},
        // The body is read as JSON.
        {framed(""), "EOF while parsing a value at line 1 column 0"},
        {framed("nope"), "expected ident at line 1 column 2"},
        {framed(STATUS + "x"), "trailing characters at line 1 column 39"},
        {framed(R"({"type":"get_status"})"), "missing field `request_id`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.message), c.error) << c.message.size();
}

TEST(IpcFrame, RequestBodyIsExactlyTheLengthGiven) {
    struct Case {
        std::string message;
    };
    const Case cases[] = {
        {framed(STATUS)},
        // Bytes after the body in the same message are ignored, whatever they are.
        {framed(STATUS) + "garbage\x00\xff"},
        {framed(STATUS) + framed(STATUS)},
        // Whitespace inside the body after the value is fine.
        {framed(STATUS + " \n\r\t")},
        // The longest body.
        {framed(STATUS + std::string(IPC_MAX_BODY - STATUS.size(), ' '))},
    };
    for (const auto& c : cases) {
        auto r = decode_ipc_request(c.message);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, (IpcRequest{IpcRequest::GetStatus{"r"}}));
    }
    // The length field counts only the body: a body cut short by it is what is read.
    EXPECT_EQ(decode_error(message("OIPC", 1, 10, STATUS)), "EOF while parsing a string at line 1 column 10");
}

TEST(IpcFrame, ResponseFrameAndItsLimit) {
    auto ok = encode_ipc_response({IpcResponse::Ok{"7"}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, std::string("OIPC\x01\x00\x1e\x00\x00\x00", 10) + R"({"type":"ok","request_id":"7"})");

    // An error response whose JSON is exactly `size` bytes.
    auto of_size = [](std::size_t size) {
        const std::string empty = serialize_ipc_response({IpcResponse::Error{"", "c", ""}});
        return IpcResponse{IpcResponse::Error{"", "c", std::string(size - empty.size(), 'm')}};
    };
    auto largest = encode_ipc_response(of_size(IPC_MAX_BODY));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 65546u);
    EXPECT_EQ(largest->substr(0, 10), std::string("OIPC\x01\x00\x00\x00\x01\x00", 10));
    auto body = frame_body(*largest);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), IPC_MAX_BODY);

    auto too_large = encode_ipc_response(of_size(IPC_MAX_BODY + 1));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error(), "ipc body too large");
}

TEST(IpcFrame, ReplyFrameChecksOfTheClient) {
    EXPECT_EQ(frame_body(framed("{}")).value(), "{}");
    EXPECT_EQ(frame_body(framed("{}") + "x").error(), "ipc length invalid");
    EXPECT_EQ(frame_body("OIPC").error(), "ipc truncated");
    EXPECT_EQ(frame_body(message("OIPD", 1, 0, "")).error(), "bad ipc magic");
}

TEST(IpcError, Texts) {
    EXPECT_EQ(fmt_ipc_error(IpcError::pipe("CreateNamedPipeW failed")), "pipe: CreateNamedPipeW failed");
    EXPECT_EQ(fmt_ipc_error({IpcError::Protocol{"x"}}), "protocol: x");
    EXPECT_EQ(fmt_ipc_error({IpcError::NotConnected{}}), "not connected");
}
