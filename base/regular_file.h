// A file read whole through one descriptor: the image a user names, the
// trace a user sends. Its type and size are those of the open file, so what
// is checked is what is read; what is not a regular file (a directory, a
// device, a pipe) is refused without a read, and never blocks the open.
#pragma once

#include <cstdint>

enum regular_file_error {
    REGULAR_FILE_OK,
    REGULAR_FILE_CANNOT_OPEN,  // os_error says why (no such file, no permission, ...)
    REGULAR_FILE_DIRECTORY,
    REGULAR_FILE_NOT_REGULAR,  // a device, a pipe, a socket
    REGULAR_FILE_TOO_LARGE,    // more bytes than the caller takes
    REGULAR_FILE_CHANGED,      // fewer or more bytes than its size said when read
    REGULAR_FILE_READ_FAILED,  // os_error says why
};

struct regular_file {
    int fd = -1;
    std::uint64_t size = 0;
    regular_file_error error = REGULAR_FILE_OK;
    int os_error = 0;  // errno of a failed open or read
};

// Opens path read-only and checks it: a regular file of at most max_size
// bytes. On any error the descriptor is closed already.
regular_file regular_file_open(const char* path, std::uint64_t max_size);
// Reads the file's size bytes into buffer and checks that there are no
// more. False with the error set; the descriptor stays open either way.
bool regular_file_read_all(regular_file* file, void* buffer);
void regular_file_close(regular_file* file);
