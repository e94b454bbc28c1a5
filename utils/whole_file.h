#pragma once
// The one way this program reads a file whole (its own data files, pages it serves,
// the process files of /proc): every byte as it stands, a zero byte included, and a
// failure told apart from an empty file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::utils {

// Why a file could not be read whole.
struct FileReadError {
    bool at_open = true;  // false: it opened but a read failed part way
    int error = 0;        // the system's error number: ELOOP for a link not followed,
                          // EFBIG for a file over the limit
    std::uintmax_t size = 0;  // with EFBIG: the file's size, as far as it is known
    // The system's words for `error` ("No such file or directory").
    std::string reason() const;
};

// How a file from outside (a delivered mail) is read.
struct WholeFileLimits {
    // False: a symbolic link at the path is refused (ELOOP) instead of read through.
    bool follow_links = true;
    // Above 0: a larger file is refused (EFBIG) from its size before any byte is read,
    // and one that grows past it while read is refused the same way.
    std::uintmax_t max_bytes = 0;
};

// The whole of `path`; std::nullopt when it cannot be opened or read to its end, with
// the failure in `*failure` when one is given. A folder opens but cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, FileReadError* failure = nullptr,
                                           const WholeFileLimits& limits = {});

}  // namespace orvik::utils
