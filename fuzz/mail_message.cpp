// An incoming mail as the mail watcher reads it: any bytes parse to what could be
// read from them, never a crash.
#include "mailadmin/mail_message.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = orvik::mailadmin::parse_mail(std::string_view(reinterpret_cast<const char*>(data), size));
    orvik::mailadmin::contains_whole_word(m.body_text, "status");
    return 0;
}
