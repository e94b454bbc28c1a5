/*
 * Turns bytes into Base64 text and back. The four public functions only choose the alphabet and
 * the padding, while one shared encoder and one shared decoder do the work. The encoder turns
 * three bytes into four characters; the decoder collects six bits per character and emits a byte
 * whenever eight are ready. Nothing is kept between calls.
 */
#include "utils/base64.h"

#include <array>
#include <stdexcept>

namespace orvik::utils {

namespace {

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes can be left over. A lone 0x4D gives v = 0x4D0000, whose top two groups are
    // 19 and 16, so the output is "TQ", then "==" when padded.
    size_t rest = in.size() - i;
    if (rest) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::string decode(std::string_view in, const char* alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // Two or three characters beyond the full groups still hold one or two bytes, but a single one
    // has only six bits.
    if (in.size() % 4 == 1) throw std::invalid_argument("invalid Base64 length");
    std::string out;
    out.reserve(in.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) throw std::invalid_argument("invalid Base64 character");
        // Old bits may run off the top of acc: at most 12 are pending here, and unsigned overflow
        // is well defined.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, STD_ALPHABET, true); }
std::string base64_decode(std::string_view text) { return decode(text, STD_ALPHABET); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, URL_ALPHABET, pad); }
std::string base64url_decode(std::string_view text) { return decode(text, URL_ALPHABET); }

}  // namespace orvik::utils
