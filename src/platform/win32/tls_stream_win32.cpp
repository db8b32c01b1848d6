// TLS on Windows is not built yet: a wss:// URL fails to connect with this text.
#include "platform/tls_stream.hpp"

namespace orvik::platform {

std::expected<std::unique_ptr<TlsStream>, std::string> make_tls_client(boost::asio::ip::tcp::socket,
                                                                       const TlsClientOptions&) {
    return std::unexpected(std::string("TLS is not available in this build"));
}

}  // namespace orvik::platform
