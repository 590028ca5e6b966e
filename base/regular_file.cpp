#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#ifdef _WIN32
#include <io.h>
namespace {
using file_status = struct _stat64;
int open_read_only(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int status_of(int fd, file_status* st) { return _fstat64(fd, st); }
int status_of_path(const char* path, file_status* st) { return _stat64(path, st); }
long long read_some(int fd, void* buffer, std::size_t n) { return _read(fd, buffer, static_cast<unsigned>(n)); }
void close_fd(int fd) { _close(fd); }
}  // namespace
#else
#include <unistd.h>
namespace {
using file_status = struct stat;
// Non-blocking, so that a FIFO fails the regular-file test instead of
// waiting for a writer; no controlling terminal from a tty.
int open_read_only(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
int status_of(int fd, file_status* st) { return fstat(fd, st); }
int status_of_path(const char* path, file_status* st) { return stat(path, st); }
long long read_some(int fd, void* buffer, std::size_t n) { return read(fd, buffer, n); }
void close_fd(int fd) { close(fd); }
}  // namespace
#endif

namespace {

constexpr unsigned FILE_TYPE_MASK = 0xF000;
constexpr unsigned FILE_TYPE_REGULAR = 0x8000;
constexpr unsigned FILE_TYPE_DIRECTORY = 0x4000;
// Each read asks for at most this much (Windows' _read takes an unsigned int).
constexpr std::size_t READ_CHUNK = 1u << 20;

regular_file failed(regular_file f, regular_file_error error, int os_error = 0)
{
    regular_file_close(&f);
    f.error = error;
    f.os_error = os_error;
    return f;
}

// One read, again when a signal cut it short: the count, or -1.
long long read_retrying(int fd, void* buffer, std::size_t n)
{
    for (;;) {
        const long long got = read_some(fd, buffer, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

}  // namespace

regular_file regular_file_open(const char* path, std::uint64_t max_size)
{
    regular_file f;
    f.fd = open_read_only(path);
    if (f.fd < 0) {
        const int error = errno;
        // Windows does not open a directory at all: say what it is.
        file_status st{};
        if (status_of_path(path, &st) == 0 && (st.st_mode & FILE_TYPE_MASK) == FILE_TYPE_DIRECTORY)
            return failed(f, REGULAR_FILE_DIRECTORY);
        return failed(f, REGULAR_FILE_CANNOT_OPEN, error);
    }
    file_status st{};
    if (status_of(f.fd, &st) != 0)
        return failed(f, REGULAR_FILE_READ_FAILED, errno);
    const unsigned type = static_cast<unsigned>(st.st_mode) & FILE_TYPE_MASK;
    if (type == FILE_TYPE_DIRECTORY)
        return failed(f, REGULAR_FILE_DIRECTORY);
    if (type != FILE_TYPE_REGULAR || st.st_size < 0)
        return failed(f, REGULAR_FILE_NOT_REGULAR);
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        return failed(f, REGULAR_FILE_TOO_LARGE);
    f.size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

bool regular_file_read_all(regular_file* file, void* buffer)
{
    auto* p = static_cast<unsigned char*>(buffer);
    std::uint64_t have = 0;
    while (have < file->size) {
        const std::uint64_t rest = file->size - have;
        const long long got = read_retrying(file->fd, p + have, rest < READ_CHUNK ? rest : READ_CHUNK);
        if (got < 0) {
            file->error = REGULAR_FILE_READ_FAILED;
            file->os_error = errno;
            return false;
        }
        if (got == 0) {  // shorter than its size said: cut while it was read
            file->error = REGULAR_FILE_CHANGED;
            return false;
        }
        have += static_cast<std::uint64_t>(got);
    }
    // More than its size said: still being written.
    unsigned char extra = 0;
    const long long more = read_retrying(file->fd, &extra, 1);
    if (more != 0) {
        file->error = more < 0 ? REGULAR_FILE_READ_FAILED : REGULAR_FILE_CHANGED;
        file->os_error = more < 0 ? errno : 0;
        return false;
    }
    return true;
}

void regular_file_close(regular_file* file)
{
    if (file->fd >= 0)
        close_fd(file->fd);
    file->fd = -1;
}
