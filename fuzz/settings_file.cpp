// The settings file as start-up reads it: any bytes either load or end in a
// ConfigError naming the file; nothing else may escape and nothing may crash.
#include "config/app_config.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvik;
    static const auto path = fuzz::scratch_dir() / "settings.json";
    fuzz::write_bytes(path, data, size);
    try {
        config::load_config(path);
    } catch (const config::ConfigError&) {
    }
    return 0;
}
