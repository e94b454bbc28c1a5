#pragma once
// The one way this program reads a file whole (its own data files, pages it serves,
// the process files of /proc): every byte as it stands, a zero byte included, and a
// failure told apart from an empty file.
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::utils {

// Why a file could not be read whole.
struct FileReadError {
    bool at_open = true;  // false: it opened but a read failed part way
    int error = 0;        // the system's error number
    // The system's words for `error` ("No such file or directory").
    std::string reason() const;
};

// The whole of `path`; std::nullopt when it cannot be opened or read to its end, with
// the failure in `*failure` when one is given. A folder opens but cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, FileReadError* failure = nullptr);

}  // namespace orvik::utils
