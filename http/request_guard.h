#pragma once
// First look at every request under /api/, made before its body is read:
// - a POST must declare its body as JSON, so a plain HTML form on a foreign
//   page (which can only send form or text bodies without asking) cannot drive
//   the bot;
// - a browser request from another origin is refused, so a page elsewhere
//   cannot use the visitor's access to this dashboard;
// - the Host must be this machine, an address, or one of the public names, so a
//   foreign name that a stranger points at 127.0.0.1 (DNS rebinding) cannot
//   reach the API.
// Pages, the two download routes and /bridge/ws are left alone. The server
// sends no CORS headers anywhere.
#include "http/http_types.h"
#include "http/public_hosts.h"

#include <functional>
#include <optional>

namespace orvik::http {

// The refusal for `request`, or std::nullopt when it may go on.
std::optional<Response> guard_request(const Request& request, const HostSet& public_hosts);

// True for the paths the guard looks at.
bool is_guarded_path(std::string_view path);

}  // namespace orvik::http
