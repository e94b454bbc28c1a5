/*
 * Reads a file through the system calls into one string and reports failure through a single
 * helper, which fills the caller's record when there is one. The end of the file is decided by
 * what read delivers; the size from fstat only allows an early refusal and one reservation.
 */
#include "utils/whole_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::utils {

// The thread-safe road to strerror's text.
std::string FileReadError::reason() const { return std::system_category().message(error); }

std::optional<std::string> read_whole_file(const std::filesystem::path& path, FileReadError* failure,
                                           const WholeFileLimits& limits) {
    auto fail = [failure](bool at_open, int error, std::uintmax_t size = 0) -> std::optional<std::string> {
        if (failure) *failure = FileReadError{at_open, error, size};
        return std::nullopt;
    };
    // O_NOFOLLOW concerns the last part of the path only; links among the folders before it are
    // still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (limits.follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return fail(true, errno);
    std::string bytes;
    // The size is only a hint: /proc files say 0, and a file may grow while it is read.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        if (limits.max_bytes > 0 && size > limits.max_bytes) {
            ::close(fd);
            return fail(true, EFBIG, size);
        }
        bytes.reserve(static_cast<std::size_t>(size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
            // Checked after the append, so the string can pass the limit by up to one buffer
            // before the refusal, and the size reported is what was read so far. Exactly max_bytes
            // is accepted.
            if (limits.max_bytes > 0 && bytes.size() > limits.max_bytes) {
                ::close(fd);
                return fail(false, EFBIG, bytes.size());
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, since close may set errno itself.
            const int error = errno;
            ::close(fd);
            return fail(false, error);
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace orvik::utils
