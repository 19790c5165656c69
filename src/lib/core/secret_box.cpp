/*
 * Seals a text with a key kept in a file and opens it again. Sealing loads the key, or creates it,
 * encrypts under a random nonce and encodes nonce and ciphertext as base64 behind the prefix;
 * opening undoes these steps in reverse and never creates a key. New keys reach their place
 * through a temporary file and are then read back from there, so that processes starting together
 * end up with the same one. Failures come back as error texts.
 */
#include "lib/core/secret_box.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/core/app_folders.hpp"
#include "lib/core/posix.hpp"

namespace quillet {
namespace {

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;
constexpr std::string_view KEY_FILE_NAME = "secret.key";

// The key when the file holds exactly one; nullopt when it is missing or has
// another size; an error for any other failure to read it, a link or
// anything but a regular file in its place included.
std::expected<std::optional<Key>, std::string> read_key(const std::filesystem::path& file) {
    auto fd = open_regular_file(file, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        // Tells a missing file from other failures by the errno that the failed open leaves, so no
        // call that may change it can come before this test.
        if (errno == ENOENT) return std::optional<Key>{};
        return std::unexpected(fd.error());
    }
    Key key{};
    // One byte more than a key, so that a longer file shows: 32 bytes are a key, while a file of
    // 33 or more fills the buffer and fails the size test.
    std::array<unsigned char, Key{}.size() + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const auto n = ::read(fd->get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != key.size()) return std::optional<Key>{};
    std::memcpy(key.data(), buffer.data(), key.size());
    // Unlike a plain memset, this wipe is not optimised away when the buffer is not used again.
    sodium_memzero(buffer.data(), buffer.size());
    return std::optional<Key>{key};
}

enum class KeyInstall {
    // Links the new key into place; another process's key that got there
    // first wins.
    IfAbsent,
    // Renames the new key over a damaged one.
    Replace,
};

// Writes a fresh key under a name of its own and then moves it into place, so
// that no reader ever sees a partial key.
std::expected<void, std::string> install_new_key(const std::filesystem::path& file, KeyInstall how) {
    Key key{};
    randombytes_buf(key.data(), key.size());
    auto temp = file;
    // The temporary file lies in the key's own folder, since neither link nor rename works across
    // file systems. The process id and a random number keep concurrent installers apart.
    temp += fmt::format(".{}-{:08x}.tmp", ::getpid(), randombytes_random());
    auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(fd->get(), std::span<const std::uint8_t>(key.data(), key.size()));
    // The key must be on disk before it gets its final name, or a crash could leave that name on
    // an empty file. Each step runs only if the ones before it succeeded, and an error from the
    // close counts as a failed write.
    if (written && ::fsync(fd->get()) != 0) written = std::unexpected(os_error_text(errno));
    if (written) written = fd->close();
    sodium_memzero(key.data(), key.size());
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    const bool replace = how == KeyInstall::Replace;
    const int moved = replace ? ::rename(temp.c_str(), file.c_str()) : ::link(temp.c_str(), file.c_str());
    // Saved at once, because the unlink below may overwrite errno.
    const int move_err = errno;
    // After a link the temporary name is a second name for the same file, or a leftover when the
    // link failed, so it goes either way. A successful rename has already used it up.
    if (!replace || moved != 0) ::unlink(temp.c_str());
    // EEXIST from the link counts as success: the other process's key stands, this one is
    // discarded and load_key reads the winner on its next round.
    if (moved != 0 && !(move_err == EEXIST && !replace)) return std::unexpected(os_error_text(move_err));
    return {};
}

// Sealing passes Yes. Opening passes No, because a fresh key could not open a text sealed with an
// earlier one.
enum class CreateKey { No, Yes };

std::expected<Key, std::string> load_key(const std::filesystem::path& file, CreateKey create) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    // An installed key is not returned directly but read by the next round: with no file at first,
    // round one installs and round two returns whatever key is then in place.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto existing = read_key(file);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return **existing;
        if (create == CreateKey::No) return std::unexpected(std::string("no key"));
        // A file of the wrong size cannot open anything; a fresh key replaces it.
        std::error_code ec;
        // When the check itself fails, `exists` returns false, which leads to the choice that
        // cannot overwrite a key.
        const auto how = std::filesystem::exists(file, ec) ? KeyInstall::Replace : KeyInstall::IfAbsent;
        if (auto installed = install_new_key(file, how); !installed) return std::unexpected(installed.error());
    }
    return std::unexpected(std::string("the key could not be created"));
}

std::filesystem::path default_key_file() { return app_data_dir() / KEY_FILE_NAME; }

}  // namespace

// Looks at the prefix alone, so damaged data behind it still counts as sealed.
bool is_sealed(std::string_view stored) { return stored.starts_with(SEALED_PREFIX); }

std::expected<std::string, std::string> seal_text(std::string_view plain, const std::filesystem::path& key_file) {
    auto key = load_key(key_file, CreateKey::Yes);
    if (!key) return std::unexpected(key.error());
    // Layout: 24 bytes of nonce, the ciphertext, which is as long as the text, and a 16-byte tag.
    // A text of 5 bytes needs 45.
    std::vector<unsigned char> box(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                   crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned char* nonce = box.data();
    // A nonce must not repeat under one key; at 24 bytes, random ones are long enough for that.
    // Sealing the same text twice therefore gives different results.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long cipher_len = 0;
    // The prefix is authenticated along with the text but not encrypted, so open_sealed must pass
    // exactly the same bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &cipher_len,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(SEALED_PREFIX.data()),
                                               SEALED_PREFIX.size(), nullptr, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    box.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + cipher_len);

    // The length includes the terminating zero: 45 bytes give 60 characters and a size of 61,
    // which the resize below brings back to 60.
    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(SEALED_PREFIX) + encoded;
}

std::expected<std::string, std::string> open_sealed(std::string_view stored, const std::filesystem::path& key_file) {
    if (!is_sealed(stored)) return std::unexpected(std::string("not a protected text"));
    const auto encoded = stored.substr(SEALED_PREFIX.size());
    if (encoded.empty()) return std::unexpected(std::string("damaged protected text"));
    // Base64 never decodes to more bytes than it has characters, so this is enough room; `box_len`
    // holds the real length.
    std::vector<unsigned char> box(encoded.size());
    std::size_t box_len = 0;
    // No characters are set to be ignored and no end pointer is passed, so a line break or
    // trailing text makes the decoding fail. The minimum of 40 bytes, nonce plus tag, keeps the
    // subtractions below from wrapping around; exactly 40 is a sealed empty text.
    if (sodium_init() < 0 ||
        sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &box_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        box_len < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::unexpected(std::string("damaged protected text"));
    auto key = load_key(key_file, CreateKey::No);
    if (!key) return std::unexpected(key.error());
    const auto cipher_len = box_len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string plain(cipher_len - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plain_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
        box.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, cipher_len,
        reinterpret_cast<const unsigned char*>(SEALED_PREFIX.data()), SEALED_PREFIX.size(), box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    // A different key and an altered text both fail the tag check and cannot be told apart here.
    if (rc != 0) return std::unexpected(std::string("the protected text cannot be opened with this user's key"));
    plain.resize(plain_len);
    return plain;
}

std::expected<std::string, std::string> seal_text(std::string_view plain) {
    return seal_text(plain, default_key_file());
}

std::expected<std::string, std::string> open_sealed(std::string_view stored) {
    return open_sealed(stored, default_key_file());
}

}  // namespace quillet
