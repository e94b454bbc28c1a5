// The owner file as every owner check reads it: any bytes read as a configured
// owner, or as broken with a reason; never a crash or an escaping exception.
#include "control/owner_credentials.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvik;
    static const auto path = fuzz::scratch_dir() / "admin.json";
    fuzz::write_bytes(path, data, size);
    control::OwnerFileRead r = control::read_owner_file(path);
    if (r.state == control::OwnerFileRead::State::broken && r.problem.empty()) __builtin_trap();
    return 0;
}
