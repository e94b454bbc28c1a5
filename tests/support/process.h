#pragma once
// Runs a built program and captures what it printed, for end-to-end tests.
#include <string>
#include <vector>

namespace orvik::test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] is a path) with `input` on standard input and extra
// environment entries ("NAME=value"; "NAME=" with nothing after unsets nothing, use
// "-NAME" to unset). Blocks until it ends.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {});

}  // namespace orvik::test
