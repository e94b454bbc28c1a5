/*
 * Runs GMime's initialisation exactly once, however many threads ask at once.
 */
#include "mailadmin/gmime_support.h"

#include <mutex>

namespace orvik::mailadmin::detail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace orvik::mailadmin::detail
