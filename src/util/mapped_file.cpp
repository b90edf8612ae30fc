/*
 * Opens a path, checks the file's type and size on the descriptor, and returns an object that owns
 * the mapping. A non-null data_ marks ownership, so the destructor and both moves test or clear it
 * to unmap once.
 */
#include "util/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "platform/platform.h"

namespace orvel::util {

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), status_(other.status_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Views taken earlier from this object's bytes() dangle from here on.
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        status_ = other.status_;
    }
    return *this;
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::os_error_text(errno));
    MappedFile m;
    int err = 0;
    // Asking the descriptor, not the path, ties the status to the file being mapped even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &m.status_) != 0) err = errno;
    else if (S_ISDIR(m.status_.st_mode)) err = EISDIR;
    else if (!S_ISREG(m.status_.st_mode)) err = EINVAL;
    if (err != 0) {
        ::close(fd);
        return std::unexpected(platform::os_error_text(err));
    }
    if (static_cast<std::uint64_t>(m.status_.st_size) > limit) {
        ::close(fd);
        return std::unexpected("file too large");
    }
    m.size_ = static_cast<std::size_t>(m.status_.st_size);
    // mmap rejects a zero length, so an empty file succeeds with data_ left null.
    if (m.size_ > 0) {
        void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            // Saved first, as close may overwrite errno.
            const int err = errno;
            ::close(fd);
            m.size_ = 0;
            return std::unexpected(platform::os_error_text(err));
        }
        m.data_ = p;
    }
    ::close(fd);
    // The mapping outlives the closed descriptor.
    return m;
}

}  // namespace orvel::util
