/*
 * Fills buffers with random bytes from getrandom, or from an override kept in one global that g_mu
 * guards. ScopedRandomSource moves the current override aside and puts it back when destroyed, so
 * nested scopes must end in reverse order.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.h"
#include "util/blake3.h"

namespace orvel::util {

namespace {

std::mutex g_mu;
RandomSource g_override;

std::expected<void, std::string> system_random(std::span<unsigned char> out) {
    unsigned char* p = out.data();
    std::size_t n = out.size();
    // getrandom may deliver fewer bytes than asked, so the pointer and count advance until nothing
    // is left; an empty span succeeds without a call.
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> fill_random(std::span<unsigned char> out) {
    RandomSource source;
    {
        std::lock_guard lock(g_mu);
        // Copied under the lock but called after its release, so a source that itself takes g_mu
        // does not deadlock.
        source = g_override;
    }
    if (source) return source(out);
    return system_random(out);
}

std::expected<std::string, std::string> random_hex_text(std::size_t n) {
    std::string bytes(n, '\0');
    auto span = std::span(reinterpret_cast<unsigned char*>(bytes.data()), n);
    if (auto r = fill_random(span); !r) return std::unexpected(r.error());
    return hex_lower(std::span<const std::uint8_t>(span.data(), span.size()));
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
    std::lock_guard lock(g_mu);
    previous_ = std::move(g_override);
    g_override = std::move(source);
}

ScopedRandomSource::~ScopedRandomSource() {
    std::lock_guard lock(g_mu);
    g_override = std::move(previous_);
}

}  // namespace orvel::util
