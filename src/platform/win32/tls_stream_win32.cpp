// TLS on Windows: Schannel through SSPI, driven over an Asio TCP socket.
//
// Schannel only transforms bytes; this stream moves them. The handshake feeds what the server
// sends into InitializeSecurityContextW and sends what it produces; afterwards every read
// decrypts whole records with DecryptMessage and every write encrypts with EncryptMessage. A
// server may ask for a new handshake at any time (renegotiation in TLS 1.2, post-handshake
// messages in TLS 1.3): the read that meets the request runs it, and writes wait until it is done.
//
// Schannel is told not to judge the server's certificate (manual validation): we build the chain
// against the Windows trust store ourselves and check it with the SSL policy and the host name,
// so that the verdict does not depend on what a particular Schannel (or Wine) checks by itself.
//
// All operations of one stream must be started from one strand, and every internal step runs on
// the executor of the operation it serves, as Asio's composed operations do; so nothing here
// needs a lock. The state lives in a shared core that each pending socket operation keeps alive,
// so a stream that goes away while the socket still finishes an operation leaves nothing behind.
#include "platform/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_category.hpp>
#include <fmt/format.h>

#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>
#include <subauth.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <security.h>
#include <schannel.h>

#include "platform/fs.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---- Error texts -----------------------------------------------------------------------------

std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n != 0 && text != nullptr) out = win32::narrow(std::wstring_view(text, n));
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out;
}

std::string with_code(std::string text, int value) {
    return fmt::format("{} (0x{:08X})", text, static_cast<std::uint32_t>(value));
}

// What Schannel itself reports: SECURITY_STATUS values.
class SchannelCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "schannel"; }
    std::string message(int value) const override {
        const char* known = nullptr;
        switch (static_cast<SECURITY_STATUS>(value)) {
            case SEC_E_ILLEGAL_MESSAGE: known = "the server sent an unexpected TLS message or an alert"; break;
            case SEC_E_ALGORITHM_MISMATCH: known = "no TLS version or cipher suite in common with the server"; break;
            case SEC_E_UNSUPPORTED_FUNCTION: known = "the server asks for a TLS version or feature this client does not offer"; break;
            case SEC_E_INVALID_TOKEN: known = "malformed TLS data"; break;
            case SEC_E_MESSAGE_ALTERED: known = "a TLS record failed its integrity check"; break;
            case SEC_E_DECRYPT_FAILURE: known = "a TLS record could not be decrypted"; break;
            case SEC_E_CONTEXT_EXPIRED: known = "the TLS connection has been closed"; break;
            case SEC_E_INTERNAL_ERROR: known = "internal error of the TLS provider"; break;
            case SEC_E_NO_CREDENTIALS:
            case SEC_E_UNKNOWN_CREDENTIALS: known = "the TLS credentials could not be set up"; break;
            case SEC_E_BUFFER_TOO_SMALL: known = "a TLS message is larger than this client accepts"; break;
            default: break;
        }
        std::string text = known != nullptr ? known : system_text(static_cast<DWORD>(value));
        if (text.empty()) text = "Schannel error";
        return with_code("TLS error: " + text, value);
    }
};

// The verdict on the server's certificate: CERT_E_* / TRUST_E_* values, or what the chain
// engine reported when it could not build a chain at all.
class CertificateCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "certificate"; }
    std::string message(int value) const override {
        const char* known = nullptr;
        switch (static_cast<HRESULT>(value)) {
            case CERT_E_UNTRUSTEDROOT: known = "the certificate's authority is not trusted"; break;
            case CERT_E_CHAINING: known = "the certificate does not lead to a trusted authority"; break;
            case CERT_E_CN_NO_MATCH: known = "the certificate is for another host name"; break;
            case CERT_E_EXPIRED: known = "the certificate has expired or is not yet valid"; break;
            case CERT_E_WRONG_USAGE: known = "the certificate is not meant for a TLS server"; break;
            case CERT_E_REVOKED: known = "the certificate has been revoked"; break;
            case TRUST_E_CERT_SIGNATURE: known = "a signature in the certificate chain is not valid"; break;
            case TRUST_E_BASIC_CONSTRAINTS: known = "a certificate in the chain may not act as an authority"; break;
            case CERT_E_CRITICAL: known = "the certificate has a critical extension this client does not know"; break;
            case TRUST_E_FAIL: known = "the certificate chain is not valid"; break;
            case SEC_E_NO_CREDENTIALS: known = "the server sent no certificate"; break;
            default: break;
        }
        std::string text = known != nullptr ? known : system_text(static_cast<DWORD>(value));
        if (text.empty()) text = "the certificate was refused";
        return with_code("certificate verify failed: " + text, value);
    }
};

const boost::system::error_category& schannel_category() {
    static const SchannelCategory category;
    return category;
}

const boost::system::error_category& certificate_category() {
    static const CertificateCategory category;
    return category;
}

error_code schannel_error(SECURITY_STATUS status) { return {static_cast<int>(status), schannel_category()}; }
error_code certificate_error(HRESULT status) { return {static_cast<int>(status), certificate_category()}; }

// ---- Owned handles -----------------------------------------------------------------------------

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct CertFree {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// ---- Credentials and trust -------------------------------------------------------------------

// Schannel does not check the certificate (we do) and never offers a client certificate of the
// machine or the user on its own.
constexpr DWORD CREDENTIAL_FLAGS = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

constexpr ULONG CONTEXT_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_USE_SUPPLIED_CREDS;

// TLS 1.2 and 1.3, whichever the system's Schannel offers; nothing older.
std::expected<CredHandle, SECURITY_STATUS> acquire_credentials() {
    CredHandle cred{};
    TimeStamp expiry{};
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = CREDENTIAL_FLAGS;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                             nullptr, &current, nullptr, nullptr, &cred, &expiry);
    if (status == SEC_E_OK) return cred;

    // Systems from before SCH_CREDENTIALS take only the older structure.
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    older.dwFlags = CREDENTIAL_FLAGS;
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &older,
                                  nullptr, nullptr, &cred, &expiry) == SEC_E_OK)
        return cred;
    return std::unexpected(status);
}

// The certificates of a PEM file, in a store of their own.
std::expected<StoreHandle, std::string> load_authorities(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected("loading " + path + ": " + text.error());
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return std::unexpected("loading " + path + ": " + last_os_error_text());
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t count = 0;
    for (std::size_t at = text->find(begin); at != std::string::npos; at = text->find(begin, at)) {
        const std::size_t stop = text->find(end, at);
        if (stop == std::string::npos) return std::unexpected("loading " + path + ": a certificate without its end line");
        const std::string_view pem(text->data() + at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            return std::unexpected("loading " + path + ": " + last_os_error_text());
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
            !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_ALWAYS, nullptr))
            return std::unexpected("loading " + path + ": " + last_os_error_text());
        ++count;
        at = stop + end.size();
    }
    if (count == 0) return std::unexpected("loading " + path + ": no certificate in the file");
    return store;
}

bool store_holds(void* store, const CERT_CONTEXT* cert) {
    for (const CERT_CONTEXT* it = CertEnumCertificatesInStore(store, nullptr); it != nullptr;
         it = CertEnumCertificatesInStore(store, it)) {
        if (it->cbCertEncoded == cert->cbCertEncoded && std::memcmp(it->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
            CertFreeCertificateContext(it);
            return true;
        }
    }
    return false;
}

// The chain's own findings, for the case that the policy check lets one of them through.
HRESULT chain_problem(DWORD status) {
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return CERT_E_EXPIRED;
    if (status & CERT_TRUST_IS_REVOKED) return CERT_E_REVOKED;
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return TRUST_E_CERT_SIGNATURE;
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return CERT_E_WRONG_USAGE;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return CERT_E_UNTRUSTEDROOT;
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return CERT_E_CHAINING;
    if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return TRUST_E_BASIC_CONSTRAINTS;
    return TRUST_E_FAIL;
}

// Whether the certificate's subject alternative names hold the address (an address is matched
// there only, never against the common name).
bool names_address(const CERT_CONTEXT* cert, const asio::ip::address& address) {
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
        return false;
    std::vector<unsigned char> bytes;
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        bytes.assign(v4.begin(), v4.end());
    } else {
        const auto v6 = address.to_v6().to_bytes();
        bytes.assign(v6.begin(), v6.end());
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == bytes.size() &&
                std::memcmp(entry.IPAddress.pbData, bytes.data(), bytes.size()) == 0;
    }
    LocalFree(names);
    return found;
}

// The server's certificate must lead to an authority of the Windows trust store (or, in tests,
// of `extra_roots`) and be for `host`: a name through the SSL policy, an address (`address` set)
// through the certificate's address entries. Revocation is not checked.
error_code verify_certificate(const CERT_CONTEXT* cert, const std::wstring& host, const std::optional<asio::ip::address>& address,
                              void* extra_roots) {
    // The chain may use what the server sent along (its intermediates) and the extra authorities.
    StoreHandle additional(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!additional) return certificate_error(HRESULT_FROM_WIN32(GetLastError()));
    if (cert->hCertStore != nullptr) CertAddStoreToCollection(additional.get(), cert->hCertStore, 0, 0);
    if (extra_roots != nullptr) CertAddStoreToCollection(additional.get(), extra_roots, 0, 0);

    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, additional.get(), &chain_para, 0, nullptr, &raw_chain))
        return certificate_error(HRESULT_FROM_WIN32(GetLastError()));
    ChainHandle chain(raw_chain);

    // An authority from `extra_roots` is not in the system's store, so the chain reports its
    // root as untrusted; that, and only that, is forgiven when the root is one of them.
    DWORD forgiven = 0;
    if (extra_roots != nullptr && chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement > 0 && store_holds(extra_roots, simple->rgpElement[simple->cElement - 1]->pCertContext))
            forgiven = CERT_TRUST_IS_UNTRUSTED_ROOT;
    }

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = (forgiven != 0 ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) | (address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
    ssl.pwszServerName = address ? nullptr : const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = forgiven != 0 ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict))
        return certificate_error(HRESULT_FROM_WIN32(GetLastError()));
    if (verdict.dwError != 0) return certificate_error(static_cast<HRESULT>(verdict.dwError));

    // The policy check has passed; whatever else the chain itself found still counts.
    const DWORD remaining = chain->TrustStatus.dwErrorStatus & ~forgiven;
    if (remaining != CERT_TRUST_NO_ERROR) return certificate_error(chain_problem(remaining));
    if (address && !names_address(cert, *address)) return certificate_error(CERT_E_CN_NO_MATCH);
    return {};
}

// ---- The stream ------------------------------------------------------------------------------

// Room for one whole TLS record (16 KiB of data plus the record's own overhead) after what is
// buffered; a peer that sends more than this cap without completing a message is refused.
constexpr std::size_t READ_ROOM = 16 * 1024 + 2048;
constexpr std::size_t INPUT_MAX = 1024 * 1024;
// A write takes at most this many records at once.
constexpr std::size_t RECORDS_PER_WRITE = 4;

class SchannelCore : public std::enable_shared_from_this<SchannelCore> {
public:
    using IoHandler = TlsStream::IoHandler;
    using HandshakeHandler = TlsStream::HandshakeHandler;

    SchannelCore(tcp::socket socket, const std::string& host, CredHandle cred, StoreHandle extra_roots)
        : socket_(std::move(socket)), host_(win32::widen(host)), cred_(cred), extra_roots_(std::move(extra_roots)) {
        error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        // A name goes out as the server name; an address may not.
        if (ec) target_ = host_;
        else address_ = address;
    }

    ~SchannelCore() {
        if (has_context_) DeleteSecurityContext(&context_);
        FreeCredentialsHandle(&cred_);
    }

    SchannelCore(const SchannelCore&) = delete;
    SchannelCore& operator=(const SchannelCore&) = delete;

    asio::any_io_executor executor() { return socket_.get_executor(); }

    void handshake(HandshakeHandler handler) {
        if (phase_ != Phase::Fresh || handshake_op_) {
            post_completion(std::move(handler), error_code(asio::error::invalid_argument));
            return;
        }
        handshake_op_.emplace(std::move(handler));
        phase_ = Phase::Handshaking;
        need_input_ = false;
        advance();
    }

    void read_some(asio::mutable_buffer buffer, IoHandler handler) {
        if (read_op_) {
            post_completion(std::move(handler), error_code(asio::error::in_progress), std::size_t{0});
            return;
        }
        if (buffer.size() == 0) {
            post_completion(std::move(handler), error_code{}, std::size_t{0});
            return;
        }
        read_op_.emplace(ReadOp{buffer, std::move(handler)});
        advance();
    }

    void write_some(asio::const_buffer buffer, IoHandler handler) {
        if (write_op_) {
            post_completion(std::move(handler), error_code(asio::error::in_progress), std::size_t{0});
            return;
        }
        if (buffer.size() == 0) {
            post_completion(std::move(handler), error_code{}, std::size_t{0});
            return;
        }
        write_op_.emplace(WriteOp{buffer, std::move(handler)});
        advance();
    }

    // Operations waiting on the socket end with operation_aborted; those waiting on this stream
    // (a write held back by a renegotiation) are ended here.
    void close() {
        close_socket();
        advance();
    }

    // The same, for a stream that is going away: nothing is completed from here, since the
    // executors may be shutting down with it.
    void close_socket() {
        error_code ignored;
        // Cancelled first: under Wine a close alone was seen to leave a held-up send pending for
        // ever, and whoever stops the stream waits for its operations to complete.
        socket_.cancel(ignored);
        socket_.close(ignored);
        if (!error_) error_ = asio::error::operation_aborted;
    }

private:
    enum class Phase { Fresh, Handshaking, Open, Renegotiating };

    struct ReadOp {
        asio::mutable_buffer buffer;
        IoHandler handler;
    };
    struct WriteOp {
        asio::const_buffer buffer;
        IoHandler handler;
        std::size_t taken = 0;   // plaintext bytes encrypted into write_out_
        bool on_socket = false;  // its records are being written
    };

    // Through the socket's executor, then on to the handler's own, as Asio completes an
    // operation that finishes at once.
    template <typename Handler, typename... Args>
    void post_completion(Handler handler, Args... args) {
        asio::post(socket_.get_executor(), asio::append(std::move(handler), args...));
    }

    // Internal steps run where the operation they serve would run its handler.
    asio::any_completion_executor read_side_executor() {
        if (read_op_) return asio::get_associated_executor(read_op_->handler, socket_.get_executor());
        if (handshake_op_) return asio::get_associated_executor(*handshake_op_, socket_.get_executor());
        return asio::any_completion_executor(socket_.get_executor());
    }
    asio::any_completion_executor write_side_executor() {
        if (write_op_) return asio::get_associated_executor(write_op_->handler, socket_.get_executor());
        return read_side_executor();
    }

    void complete_handshake(error_code ec) {
        auto handler = std::move(*handshake_op_);
        handshake_op_.reset();
        post_completion(std::move(handler), ec);
    }
    void complete_read(error_code ec, std::size_t n) {
        auto handler = std::move(read_op_->handler);
        read_op_.reset();
        post_completion(std::move(handler), ec, n);
    }
    void complete_write(error_code ec, std::size_t n) {
        auto handler = std::move(write_op_->handler);
        write_op_.reset();
        post_completion(std::move(handler), ec, n);
    }

    // Does whatever can be done now; called after every start of an operation and every
    // completion of a socket operation.
    void advance() {
        for (;;) {
            if (error_) {
                fail_waiting_operations();
                return;
            }
            deliver_buffered();
            if (phase_ == Phase::Handshaking || phase_ == Phase::Renegotiating) {
                if (step_handshake()) continue;
                if (error_) continue;
                return;
            }
            if (phase_ != Phase::Open) return;
            if (handshake_op_) complete_handshake({});
            step_read();
            if (error_ || phase_ != Phase::Open) continue;
            step_write();
            if (error_) continue;
            return;
        }
    }

    void fail_waiting_operations() {
        if (handshake_op_ && !socket_reading_ && !socket_writing_) complete_handshake(error_);
        if (read_op_ && !socket_reading_) {
            // What was decrypted before the failure is still the caller's.
            if (!deliver_buffered()) complete_read(error_, 0);
        }
        if (write_op_ && !write_op_->on_socket) complete_write(error_, 0);
    }

    // Hands decrypted bytes that wait in plain_ to a pending read.
    bool deliver_buffered() {
        if (!read_op_ || plain_pos_ >= plain_.size()) return false;
        const std::size_t n = std::min(read_op_->buffer.size(), plain_.size() - plain_pos_);
        std::memcpy(read_op_->buffer.data(), plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        if (plain_pos_ == plain_.size()) {
            plain_.clear();
            plain_pos_ = 0;
        }
        complete_read({}, n);
        return true;
    }

    // Drops the first `given - extra` bytes of in_: Schannel was given `given` bytes and left the
    // last ones (SECBUFFER_EXTRA) unprocessed.
    void consume(std::size_t given, const SecBuffer* extra) {
        const std::size_t left = extra != nullptr && extra->cbBuffer <= given ? extra->cbBuffer : 0;
        const std::size_t used = given - left;
        std::memmove(in_.data(), in_.data() + used, in_len_ - used);
        in_len_ -= used;
        need_input_ = in_len_ == 0;
    }

    static const SecBuffer* extra_of(const SecBuffer& buffer) {
        return buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0 ? &buffer : nullptr;
    }

    // TLS record framing: a 5-byte header of content type, version and length.
    static constexpr std::size_t RECORD_HEADER = 5;
    static constexpr unsigned char APPLICATION_DATA = 23;
    std::size_t record_size_at(std::size_t at) const {
        return RECORD_HEADER + (std::size_t{in_[at + 3]} << 8 | in_[at + 4]);
    }

    // During a renegotiation, the bytes at the front of in_ that belong to the handshake: records
    // up to the first one of application data (a partial record at the end counts when its kind
    // is known and is not application data).
    std::size_t handshake_prefix() const {
        std::size_t at = 0;
        while (at < in_len_ && in_[at] != APPLICATION_DATA) {
            if (in_len_ - at < RECORD_HEADER) return in_len_;
            at += record_size_at(at);
        }
        return std::min(at, in_len_);
    }

    // One step of the handshake: returns true when it got somewhere and the caller should go on,
    // false when it waits for the socket (or failed: error_ is set).
    bool step_handshake() {
        if (socket_writing_ && writing_token_) return false;  // our handshake bytes first
        if (!token_out_.empty()) {
            if (socket_writing_) return false;  // an application record is on its way; ours follows it
            start_token_write();
            return false;
        }
        if (handshake_done_) {
            handshake_done_ = false;
            phase_ = Phase::Open;
            return true;
        }
        if (peer_closed_) {
            error_ = asio::error::eof;  // the server left in the middle of the handshake
            return false;
        }

        std::size_t give = in_len_;
        if (phase_ == Phase::Renegotiating && renegotiation_begun_) {
            // The server may go on sending application data until it has seen our answer to its
            // request. Those records are decrypted in their turn, with the keys of before, and
            // only the handshake's own records go to the handshake.
            if (!need_input_ && in_len_ > 0 && in_[0] == APPLICATION_DATA) {
                if (in_len_ < RECORD_HEADER || in_len_ < record_size_at(0)) {
                    need_input_ = true;
                } else {
                    decrypt_one();
                    return true;
                }
            }
            if (need_input_) {
                if (!socket_reading_) start_socket_read();
                return false;
            }
            give = handshake_prefix();
        } else if (phase_ == Phase::Renegotiating) {
            // The request is answered with whatever followed it, even nothing at all: that is how
            // the handshake is told to begin (TLS 1.2), or to take the post-handshake message that
            // DecryptMessage has read (TLS 1.3).
            renegotiation_begun_ = true;
        } else if (need_input_) {
            if (!socket_reading_) start_socket_read();
            return false;
        }

        SecBuffer in_buffers[2]{};
        in_buffers[0].BufferType = SECBUFFER_TOKEN;
        in_buffers[0].pvBuffer = in_.data();
        in_buffers[0].cbBuffer = static_cast<ULONG>(give);
        in_buffers[1].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
        SecBuffer out_buffers[1]{};
        out_buffers[0].BufferType = SECBUFFER_TOKEN;
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_buffers};
        ULONG attributes = 0;
        const bool first = !has_context_;
        const SECURITY_STATUS status =
            InitializeSecurityContextW(&cred_, first ? nullptr : &context_, target_.empty() ? nullptr : target_.data(),
                                       CONTEXT_FLAGS, 0, 0, first ? nullptr : &in_desc, 0, &context_, &out_desc, &attributes, nullptr);
        if (first && !FAILED(status)) has_context_ = true;
        if (out_buffers[0].pvBuffer != nullptr) {
            if (!FAILED(status) && out_buffers[0].cbBuffer > 0) {
                const auto* bytes = static_cast<const unsigned char*>(out_buffers[0].pvBuffer);
                token_out_.insert(token_out_.end(), bytes, bytes + out_buffers[0].cbBuffer);
            }
            FreeContextBuffer(out_buffers[0].pvBuffer);
        }

        switch (status) {
            case SEC_E_INCOMPLETE_MESSAGE:
                need_input_ = true;
                return true;
            case SEC_I_INCOMPLETE_CREDENTIALS:
                // The server asks for a client certificate; we have none and go on without one.
                if (++incomplete_credentials_ > 2) {
                    error_ = schannel_error(status);
                    return false;
                }
                return true;
            case SEC_I_CONTINUE_NEEDED: {
                const std::size_t before = in_len_;
                if (first) need_input_ = true;
                else consume(give, extra_of(in_buffers[1]));
                // Nothing taken and nothing to say: what is buffered is not for the handshake
                // (application data, left for the step above) or not enough of it.
                if (!first && in_len_ == before && token_out_.empty() && !(in_len_ > 0 && in_[0] == APPLICATION_DATA &&
                                                                           phase_ == Phase::Renegotiating))
                    need_input_ = true;
                return true;
            }
            case SEC_E_OK: {
                if (!first) consume(give, extra_of(in_buffers[1]));
                // Judged before our last handshake message (TLS 1.3's Finished) leaves.
                if (const error_code verdict = check_server(); verdict) {
                    error_ = verdict;
                    return false;
                }
                // Not every Schannel keeps to the versions it was given (Wine's goes down to TLS
                // 1.0): what was agreed is checked here.
                SecPkgContext_ConnectionInfo connection{};
                if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
                    (connection.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) == 0) {
                    error_ = schannel_error(SEC_E_UNSUPPORTED_FUNCTION);
                    return false;
                }
                if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
                    error_ = schannel_error(SEC_E_INTERNAL_ERROR);
                    return false;
                }
                incomplete_credentials_ = 0;
                handshake_done_ = true;
                return true;
            }
            default:
                error_ = schannel_error(status);
                return false;
        }
    }

    // The certificate the server has just presented; a renegotiation that keeps the same
    // certificate is not judged again.
    error_code check_server() {
        const CERT_CONTEXT* raw = nullptr;
        const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
        if (status != SEC_E_OK || raw == nullptr) return certificate_error(SEC_E_NO_CREDENTIALS);
        CertHandle cert(raw);
        const std::vector<unsigned char> encoded(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        if (!verified_.empty() && encoded == verified_) return {};
        if (const error_code verdict = verify_certificate(cert.get(), host_, address_, extra_roots_.get()); verdict) return verdict;
        verified_ = encoded;
        return {};
    }

    void step_read() {
        while (read_op_ && !socket_reading_ && phase_ == Phase::Open && !error_) {
            if (deliver_buffered()) return;
            if (peer_closed_) {
                complete_read(asio::error::eof, 0);
                return;
            }
            if (need_input_) {
                start_socket_read();
                return;
            }
            decrypt_one();
        }
    }

    // Decrypts the first record of in_ (or learns that it is incomplete).
    void decrypt_one() {
        SecBuffer buffers[4]{};
        buffers[0].BufferType = SECBUFFER_DATA;
        buffers[0].pvBuffer = in_.data();
        buffers[0].cbBuffer = static_cast<ULONG>(in_len_);
        buffers[1].BufferType = SECBUFFER_EMPTY;
        buffers[2].BufferType = SECBUFFER_EMPTY;
        buffers[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            need_input_ = true;
            return;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
            error_ = schannel_error(status);
            return;
        }
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && data == nullptr) data = &b;
            if (b.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &b;
        }
        if (extra != nullptr && extra->cbBuffer >= in_len_) {
            // Nothing taken: going round again would never end.
            error_ = schannel_error(SEC_E_INVALID_TOKEN);
            return;
        }
        // Decrypted bytes come before whatever the status asks for.
        if (data != nullptr && data->cbBuffer > 0) {
            const auto* bytes = static_cast<const unsigned char*>(data->pvBuffer);
            plain_.insert(plain_.end(), bytes, bytes + data->cbBuffer);
        }
        consume(in_len_, extra);
        if (status == SEC_I_CONTEXT_EXPIRED) {
            // The server's close notification: the end of the stream.
            peer_closed_ = true;
            in_len_ = 0;
        } else if (status == SEC_I_RENEGOTIATE && phase_ == Phase::Open) {
            // A new handshake (TLS 1.2) or a post-handshake message (TLS 1.3): the handshake takes
            // over, even when nothing has come after the request yet.
            phase_ = Phase::Renegotiating;
            renegotiation_begun_ = false;
            need_input_ = false;
        }
    }

    void step_write() {
        if (!write_op_ || write_op_->on_socket || socket_writing_ || phase_ != Phase::Open) return;
        const std::size_t max_message = sizes_.cbMaximumMessage;
        const std::size_t overhead = sizes_.cbHeader + sizes_.cbTrailer;
        const auto* source = static_cast<const unsigned char*>(write_op_->buffer.data());
        const std::size_t take = std::min(write_op_->buffer.size(), max_message * RECORDS_PER_WRITE);
        write_out_.resize(take + overhead * RECORDS_PER_WRITE);
        std::size_t used = 0;
        for (std::size_t done = 0; done < take;) {
            const std::size_t chunk = std::min(max_message, take - done);
            unsigned char* record = write_out_.data() + used;
            std::memcpy(record + sizes_.cbHeader, source + done, chunk);
            SecBuffer buffers[4]{};
            buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record};
            buffers[1] = {static_cast<ULONG>(chunk), SECBUFFER_DATA, record + sizes_.cbHeader};
            buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes_.cbHeader + chunk};
            buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
            if (status != SEC_E_OK) {
                error_ = schannel_error(status);
                return;
            }
            // The trailer may come out shorter than its maximum; records are sent back to back.
            used += buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            done += chunk;
        }
        write_op_->taken = take;
        write_op_->on_socket = true;
        socket_writing_ = true;
        writing_token_ = false;
        asio::async_write(socket_, asio::buffer(write_out_.data(), used),
                          asio::bind_executor(write_side_executor(), [self = shared_from_this()](error_code ec, std::size_t) {
                              self->socket_writing_ = false;
                              if (ec && !self->error_) self->error_ = ec;
                              if (self->write_op_) self->complete_write(ec, ec ? 0 : self->write_op_->taken);
                              self->advance();
                          }));
    }

    void start_token_write() {
        token_sending_ = std::move(token_out_);
        token_out_.clear();
        socket_writing_ = true;
        writing_token_ = true;
        asio::async_write(socket_, asio::buffer(token_sending_),
                          asio::bind_executor(read_side_executor(), [self = shared_from_this()](error_code ec, std::size_t) {
                              self->socket_writing_ = false;
                              self->writing_token_ = false;
                              if (ec && !self->error_) self->error_ = ec;
                              self->advance();
                          }));
    }

    void start_socket_read() {
        if (in_len_ + READ_ROOM > INPUT_MAX) {
            error_ = schannel_error(SEC_E_BUFFER_TOO_SMALL);
            return;
        }
        if (in_.size() < in_len_ + READ_ROOM) in_.resize(in_len_ + READ_ROOM);
        socket_reading_ = true;
        socket_.async_read_some(asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
                                asio::bind_executor(read_side_executor(), [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->on_socket_read(ec, n);
                                }));
    }

    void on_socket_read(error_code ec, std::size_t n) {
        socket_reading_ = false;
        if (!ec) {
            in_len_ += n;
            need_input_ = false;
        } else if (ec == asio::error::eof && phase_ == Phase::Open && !error_) {
            // The server went away, with or without its close notification: the end of the
            // stream, as a plain socket would report it.
            peer_closed_ = true;
        } else if (!error_) {
            error_ = ec;
        }
        advance();
    }

    tcp::socket socket_;
    std::wstring host_;    // the name (or address) the certificate must be for
    std::wstring target_;  // the server name sent in the handshake; empty for an address
    std::optional<asio::ip::address> address_;  // the host, when it is an address
    CredHandle cred_;
    CtxtHandle context_{};
    bool has_context_ = false;
    StoreHandle extra_roots_;
    SecPkgContext_StreamSizes sizes_{};
    std::vector<unsigned char> verified_;  // the certificate that passed the check

    Phase phase_ = Phase::Fresh;
    bool handshake_done_ = false;  // finished; its last bytes may still be leaving
    int incomplete_credentials_ = 0;
    bool renegotiation_begun_ = false;  // the handshake has been called for the current request

    std::vector<unsigned char> in_;  // received, not yet processed
    std::size_t in_len_ = 0;
    bool need_input_ = true;  // in_ holds no complete message
    std::vector<unsigned char> plain_;  // decrypted, not yet read
    std::size_t plain_pos_ = 0;
    bool peer_closed_ = false;

    std::vector<unsigned char> token_out_;      // handshake bytes to send
    std::vector<unsigned char> token_sending_;  // handshake bytes being sent
    std::vector<unsigned char> write_out_;      // records being sent
    bool socket_reading_ = false;
    bool socket_writing_ = false;
    bool writing_token_ = false;

    error_code error_;  // once set, the stream is finished

    std::optional<HandshakeHandler> handshake_op_;
    std::optional<ReadOp> read_op_;
    std::optional<WriteOp> write_op_;
};

class SchannelStream final : public TlsStream {
public:
    explicit SchannelStream(std::shared_ptr<SchannelCore> core) : core_(std::move(core)) {}
    ~SchannelStream() override { core_->close_socket(); }

    asio::any_io_executor get_executor() override { return core_->executor(); }
    void async_handshake(HandshakeHandler handler) override { core_->handshake(std::move(handler)); }
    void async_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        core_->read_some(buffer, std::move(handler));
    }
    void async_write_some(asio::const_buffer buffer, IoHandler handler) override {
        core_->write_some(buffer, std::move(handler));
    }
    void close() override { core_->close(); }

private:
    std::shared_ptr<SchannelCore> core_;
};

}  // namespace

std::expected<std::unique_ptr<TlsStream>, std::string> make_tls_client(tcp::socket socket, const TlsClientOptions& options) {
    StoreHandle extra_roots;
    if (!options.extra_ca_file.empty()) {
        auto loaded = load_authorities(options.extra_ca_file);
        if (!loaded) return std::unexpected(loaded.error());
        extra_roots = std::move(*loaded);
    }
    auto cred = acquire_credentials();
    if (!cred) return std::unexpected("setting up TLS: " + schannel_error(cred.error()).message());
    auto core = std::make_shared<SchannelCore>(std::move(socket), options.host, *cred, std::move(extra_roots));
    return std::make_unique<SchannelStream>(std::move(core));
}

}  // namespace orvik::platform
