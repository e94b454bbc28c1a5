/*
 * Turns a string into prefixed text that can be stored, and back, under a key file that is created
 * on first use. Both directions fetch the key through load_or_create_key on each call, so no key
 * stays cached here, and replacing the file makes earlier values unreadable. They must also agree
 * on the byte layout, because no lengths are stored with the value.
 */
#include "platform/secret_box.h"

#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/whole_file.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvik::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

// Makes the check for the file and its creation one step among threads. Without it, two first
// calls could each write a key, and a value sealed under the overwritten one could never be
// opened.
std::mutex g_key_mutex;

std::string load_or_create_key() {
    std::lock_guard lock(g_key_mutex);
    fs::path path = secret_key_path();
    if (fs::exists(path)) {
        auto key = utils::read_whole_file(path);
        // A key of the wrong size is refused, not replaced, since a new key would orphan every
        // value already sealed.
        if (!key || key->size() != KEY_BYTES) throw std::runtime_error("secret key file is damaged: " + path.string());
        return *key;
    }
    fs::create_directories(path.parent_path());
    std::string key(KEY_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KEY_BYTES) != 1)
        throw std::runtime_error("no secure random source");
    // Whole or not at all, so a crash never leaves a short key.
    utils::write_file_atomically(path, key, utils::PRIVATE_FILE_MODE);
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

fs::path secret_key_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // An empty variable counts as unset. With HOME=/home/u the result is
    // /home/u/.config/OrvikBotTrader/secret.key; without HOME the path is relative to the working
    // directory.
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".config";
    }
    return base / "OrvikBotTrader" / "secret.key";
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool is_protected(const std::string& value) { return value.rfind(PROTECTED_PREFIX, 0) == 0; }

std::string protect_secret(const std::string& plain) {
    std::string key = load_or_create_key();
    unsigned char nonce[NONCE_BYTES];
    // GCM must never repeat a nonce under one key, so each call draws a new one, and equal secrets
    // give different text.
    if (RAND_bytes(nonce, NONCE_BYTES) != 1) throw std::runtime_error("no secure random source");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(reinterpret_cast<char*>(nonce), NONCE_BYTES);
    // A 5-byte secret needs 12 + 5 + 16 = 33 bytes. Resizing can move the buffer, so the cipher
    // pointer is taken afterwards.
    out.resize(NONCE_BYTES + plain.size() + TAG_BYTES);
    auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + NONCE_BYTES;
    int len = 0, fin = 0;
    // GCM ciphertext is as long as its input, which puts the tag at cipher + plain.size(). The tag
    // exists only after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, cipher + plain.size()) != 1) {
        throw std::runtime_error("cannot protect secret");
    }
    return PROTECTED_PREFIX + utils::base64_encode(out);
}

std::string unprotect_secret(const std::string& value) {
    if (!is_protected(value)) return value;
    std::string raw;
    try {
        raw = utils::base64_decode(std::string_view(value).substr(std::char_traits<char>::length(PROTECTED_PREFIX)));
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("protected secret is damaged");
    }
    // Must come before the unsigned subtraction below, which would wrap on shorter input. Exactly
    // 28 bytes gives n = 0, an empty secret.
    if (raw.size() < NONCE_BYTES + TAG_BYTES) throw std::runtime_error("protected secret is damaged");
    std::string key = load_or_create_key();
    size_t n = raw.size() - NONCE_BYTES - TAG_BYTES;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    std::string plain(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, fin = 0;
    std::string tag = raw.substr(NONCE_BYTES + n);
    // The final call checks the tag, so the text in plain is unverified until it succeeds. A wrong
    // key and altered bytes both fail there and share one message.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + NONCE_BYTES,
                          static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
        throw std::runtime_error("protected secret cannot be opened by this user (was it saved by another account?)");
    }
    return plain;
}

}  // namespace orvik::platform
