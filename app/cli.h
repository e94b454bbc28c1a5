#pragma once
// The bot's command line.
#include <string>

namespace orvik::app {

struct CommandLine {
    std::string host = "127.0.0.1";
    int port = 0;
    bool browser = false;
};

// Parses argv. On --help prints the help and exits 0; on a bad option or a port
// that is not an integer prints the error and the usage and exits non-zero.
CommandLine parse_command_line(int argc, char** argv);

}  // namespace orvik::app
