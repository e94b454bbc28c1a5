#pragma once
// gzip for replies that a client polls often: a phone polling the dashboard state
// every second downloads about a tenth of the bytes.
#include "http/http_types.h"

#include <string>
#include <string_view>

namespace orvik::http {

// Whether the request's Accept-Encoding takes gzip (a "gzip" or "*" coding whose
// q-value is not 0).
bool accepts_gzip(const Request& request);

// `data` as one gzip member (RFC 1952) at zlib's level 6.
std::string gzip_compress(std::string_view data);

}  // namespace orvik::http
