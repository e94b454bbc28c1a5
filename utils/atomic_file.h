#pragma once
// The one way this program replaces a file it owns (settings, owner file, agent
// configuration, secret key, exports): a reader or a crash sees either the old file or
// the new one whole, never a part of either, and never a file left readable by others
// for a moment.
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace orvik::utils {

// For anything that may hold a protected secret (settings, owner file, agent
// configuration, keys): readable and writable by the owner only.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Writes `content` to a temporary file of a unique name in the same folder (created
// with `mode`), flushes it to disk, renames it over `path` and flushes the folder, so
// the new name survives a power cut. A link planted at `path` is replaced, not
// followed. The folder must exist. Throws std::runtime_error naming `path` and the
// system's reason; the temporary file is removed on failure and the old file is left
// as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace orvik::utils
