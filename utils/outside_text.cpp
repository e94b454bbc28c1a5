#include "utils/outside_text.h"

namespace orvik::utils {

std::string clip_outside(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return std::string(text);
    std::size_t cut = keep;
    // Back up over continuation bytes so a multi-byte character is left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace orvik::utils
