/*
 * Reads the Accept-Encoding header and produces gzip through zlib in one pass. accepts_gzip walks
 * the comma-separated codings and hands whatever follows a coding's first semicolon to q_value,
 * whose result it only compares with zero. gzip_compress does not consult that decision; it sizes
 * its output for the worst case up front and reports failure by throwing.
 */
#include "http/compression.h"

#include "utils/text.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace orvik::http {

namespace {

// The q-value of one coding's parameters ("q=0.5"); 1 when absent, 0 when unreadable.
double q_value(std::string_view params) {
    while (!params.empty()) {
        const auto semi = params.find(';');
        std::string_view param = utils::trim(params.substr(0, semi), utils::BLANKS);
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            std::string text(utils::trim(param.substr(2), utils::BLANKS));
            char* end = nullptr;
            const double q = std::strtod(text.c_str(), &end);
            // "0.5x" stops at the x and gives 0. The negated comparison also turns away NaN, which
            // strtod can return and q < 0.0 would let through.
            if (text.empty() || *end != '\0' || !(q >= 0.0)) return 0.0;
            return q;
        }
    }
    return 1.0;
}

}  // namespace

bool accepts_gzip(const Request& request) {
    const auto header = request.headers.find("Accept-Encoding");
    if (!header) return false;
    std::string_view rest = *header;
    bool star = false;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view coding = utils::trim(item.substr(0, semi), utils::BLANKS);
        const double q = semi == std::string_view::npos ? 1.0 : q_value(item.substr(semi + 1));
        // A gzip entry answers at once, while "*" is only remembered, since a gzip entry may still
        // follow: "*, gzip;q=0" gives false.
        if (utils::ascii_iequals(coding, "gzip") || utils::ascii_iequals(coding, "x-gzip")) return q > 0.0;
        if (coding == "*") star = q > 0.0;
    }
    return star;
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start the compressor");
    // With room for deflateBound bytes, a single deflate call with Z_FINISH can reach
    // Z_STREAM_END.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    // Released before rc is checked, so the throw below leaks no zlib state.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    out.resize(written);
    return out;
}

}  // namespace orvik::http
