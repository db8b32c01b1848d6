#include "signaling/ed25519.hpp"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <algorithm>

#include <fmt/format.h>
#include <gcrypt.h>

namespace orvik::signaling {

namespace {

// libgcrypt is set up once per process, with a pool of secure memory: the secret scalar and the
// SHA-512 expansion of the seed are allocated there and overwritten when freed.
void init_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
        gcry_check_version(nullptr);
        // Locking the pool in memory needs a privilege the service may lack; the pool is still
        // used and wiped, so the warning about it is not wanted.
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::string gcry_text(gcry_error_t err) { return fmt::format("{}: {}", gcry_strsource(err), gcry_strerror(err)); }

struct Sexp {
    gcry_sexp_t p = nullptr;
    Sexp() = default;
    Sexp(Sexp&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    Sexp& operator=(Sexp&&) = delete;
    Sexp(const Sexp&) = delete;
    ~Sexp() {
        if (p) gcry_sexp_release(p);
    }
};

// Secure-memory copy of the seed, so that the S-expressions built from it are secure too.
struct SecureSeed {
    unsigned char* p = nullptr;
    explicit SecureSeed(std::span<const std::uint8_t, MachineSecret::SIZE> seed)
        : p(static_cast<unsigned char*>(gcry_malloc_secure(seed.size()))) {
        if (p) std::memcpy(p, seed.data(), seed.size());
    }
    ~SecureSeed() {
        if (p) {
            secure_wipe(p, MachineSecret::SIZE);
            gcry_free(p);
        }
    }
};

std::expected<Sexp, std::string> private_key_sexp(std::span<const std::uint8_t, MachineSecret::SIZE> seed) {
    SecureSeed d(seed);
    if (!d.p) return std::unexpected(std::string("out of secure memory"));
    Sexp key;
    gcry_error_t err = gcry_sexp_build(&key.p, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                       static_cast<int>(MachineSecret::SIZE), d.p);
    if (err) return std::unexpected(gcry_text(err));
    return key;
}

// Copies a value that libgcrypt gives without its leading zero bytes into `out`, right-aligned.
bool copy_padded(gcry_sexp_t list, std::string_view name, std::span<std::uint8_t, 32> out) {
    gcry_sexp_t item = gcry_sexp_find_token(list, name.data(), name.size());
    if (!item) return false;
    std::size_t len = 0;
    const char* data = gcry_sexp_nth_data(item, 1, &len);
    bool ok = data && len <= out.size();
    if (ok) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        std::memcpy(out.data() + (out.size() - len), data, len);
    }
    gcry_sexp_release(item);
    return ok;
}

}  // namespace

std::expected<SigningKey, std::string> SigningKey::from_seed(std::span<const std::uint8_t, MachineSecret::SIZE> seed) {
    init_gcrypt();
    auto key = private_key_sexp(seed);
    if (!key) return std::unexpected(key.error());

    // The public key is the clamped scalar of the seed's SHA-512 expansion times the base point.
    gcry_ctx_t ctx = nullptr;
    gcry_error_t err = gcry_mpi_ec_new(&ctx, key->p, nullptr);
    if (err) return std::unexpected(gcry_text(err));
    gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
    gcry_ctx_release(ctx);
    if (!q) return std::unexpected(std::string("no public key derived"));
    unsigned int nbits = 0;
    const void* bytes = gcry_mpi_get_opaque(q, &nbits);
    if (!bytes || nbits != ED25519_PUBLIC_KEY_BYTES * 8) {
        gcry_mpi_release(q);
        return std::unexpected(std::string("unexpected public key length"));
    }

    SigningKey out;
    out.secret_ = MachineSecret(seed);
    std::memcpy(out.public_key_.data(), bytes, ED25519_PUBLIC_KEY_BYTES);
    gcry_mpi_release(q);
    return out;
}

std::expected<Ed25519Signature, std::string> SigningKey::sign(std::span<const std::uint8_t> message) const {
    init_gcrypt();
    auto key = private_key_sexp(secret_.bytes());
    if (!key) return std::unexpected(key.error());

    // libgcrypt copies the message into the S-expression; an empty message needs a valid pointer.
    static const unsigned char empty = 0;
    const void* data = message.empty() ? static_cast<const void*>(&empty) : message.data();
    Sexp data_sexp;
    gcry_error_t err = gcry_sexp_build(&data_sexp.p, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                       static_cast<int>(message.size()), data);
    if (err) return std::unexpected(gcry_text(err));

    Sexp sig;
    err = gcry_pk_sign(&sig.p, data_sexp.p, key->p);
    if (err) return std::unexpected(gcry_text(err));

    Ed25519Signature out{};
    if (!copy_padded(sig.p, "r", std::span<std::uint8_t, 32>(out.data(), 32)) ||
        !copy_padded(sig.p, "s", std::span<std::uint8_t, 32>(out.data() + 32, 32)))
        return std::unexpected(std::string("malformed signature"));
    return out;
}

}  // namespace orvik::signaling
