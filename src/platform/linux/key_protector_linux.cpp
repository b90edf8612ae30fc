/*
 * Seals and opens small secrets with AES-256-GCM under one master key per user, read from disk for
 * each call. Sealing creates the key file on first use; opening only reads it, since a new key
 * could not open an old blob. Both go through the same ownership and permission checks, and
 * failures come back as an empty optional. A blob carries its own nonce and tag, so the key file
 * is the only state needed to open it.
 */
#include "platform/key_protector.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/platform.h"

namespace orvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_key_len = 32;
constexpr std::size_t k_nonce_len = 12;
constexpr std::size_t k_tag_len = 16;
// Marks the blob layout: version, nonce, cipher text, tag.
constexpr char k_blob_version = 1;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The key file's bytes, when it belongs to this user, is readable by no one else and holds
// exactly one key.
std::optional<std::string> read_master_key(const fs::path& file) {
    // O_NOFOLLOW refuses a link in place of the key file. The checks below use fstat on the open
    // descriptor, so they describe the very file that is then read.
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Mode 0600 passes; 0640 fails because the group read bit is set.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
    if (st.st_size != static_cast<off_t>(k_key_len)) return std::nullopt;
    std::string key(k_key_len, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until all 32 are in; an early
    // end of file gives nothing.
    while (got < key.size()) {
        ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Writes a fresh key under a temporary name and links it into place, so that a reader never
// sees half a key and two processes starting at once end up with the same one.
std::optional<std::string> create_master_key(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    std::string key(k_key_len, '\0');
    random_bytes(key.data(), key.size());
    std::string tmp_name = file.string();
    // The temporary file sits beside the final one because a hard link cannot cross file systems.
    // Eight random bytes give 16 hex digits, as in "master.key.<16 digits>.tmp".
    tmp_name.append(".").append(random_hex(8)).append(".tmp");
    const fs::path tmp = tmp_name;
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (f.fd < 0) return std::nullopt;
        // Flushed before linking, so the final name does not appear ahead of its contents.
        if (::write(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(f.fd) != 0) {
            ::unlink(tmp.c_str());
            return std::nullopt;
        }
    }
    // Unlike rename, link fails with EEXIST instead of replacing a key that is already there.
    int linked = ::link(tmp.c_str(), file.c_str());
    // Saved because unlink may change errno.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && link_errno != EEXIST) return std::nullopt;
    // Whoever linked first wins; everyone reads the file that is there.
    return read_master_key(file);
}

fs::path key_file() {
    // The hook is a weak symbol: when nothing defines it, its address is null and it must not be
    // called.
    if (key_protector_test_hooks)
        if (auto* h = key_protector_test_hooks(); h && !h->master_key_file.empty()) return h->master_key_file;
    return master_key_path().value_or(fs::path());
}

bool sealing_disabled() {
    if (!key_protector_test_hooks) return false;
    auto* h = key_protector_test_hooks();
    return h && h->fail_sealing;
}

// Releases the context on every return path. The allocation can fail, so users test ctx before the
// first call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::optional<fs::path> master_key_path() {
    auto cfg = known_folder(KnownFolder::UserConfig);
    if (!cfg) return std::nullopt;
    return *cfg / "com.orvel.reader" / "keys" / "master.key";
}

std::optional<std::string> protect_secret(std::string_view plain) {
    // The test hook affects sealing only; blobs can still be opened while it is set.
    if (sealing_disabled()) return std::nullopt;
    fs::path file = key_file();
    if (file.empty()) return std::nullopt;
    // symlink_status does not follow links, so even a dangling link counts as existing and is then
    // refused by read_master_key.
    std::error_code ec;
    // A key file that exists but fails the checks is refused, never replaced: replacing it
    // would strand every key sealed under it.
    auto key = fs::exists(fs::symlink_status(file, ec)) ? read_master_key(file) : create_master_key(file);
    if (!key) return std::nullopt;

    // A 5-byte secret gives 34 bytes: version at 0, nonce at 1 to 12, cipher text at 13 to 17, tag
    // at 18 to 33.
    std::string out(1 + k_nonce_len + plain.size() + k_tag_len, '\0');
    out[0] = k_blob_version;
    // GCM must not see the same nonce twice under one key, so each sealing draws a new one; equal
    // secrets therefore give different blobs.
    random_bytes(out.data() + 1, k_nonce_len);
    CipherCtx c;
    int len = 0;
    unsigned char* nonce = bytes(out) + 1;
    unsigned char* cipher = nonce + k_nonce_len;
    // The cipher is chosen first, then the nonce length, and only then are key and nonce set,
    // because the length must be known before the nonce is read. The tag exists only after the
    // final step.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_len), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(*key), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_len), cipher + plain.size()) != 1)
        return std::nullopt;
    OPENSSL_cleanse(key->data(), key->size());
    return out;
}

std::optional<std::string> unprotect_secret(std::string_view sealed) {
    // The smallest valid blob is 29 bytes, an empty secret. This check also keeps the subtraction
    // for n from wrapping below zero.
    if (sealed.size() < 1 + k_nonce_len + k_tag_len || sealed[0] != k_blob_version) return std::nullopt;
    fs::path file = key_file();
    if (file.empty()) return std::nullopt;
    auto key = read_master_key(file);
    if (!key) return std::nullopt;
    const std::size_t n = sealed.size() - 1 - k_nonce_len - k_tag_len;
    const unsigned char* nonce = bytes(sealed) + 1;
    const unsigned char* cipher = nonce + k_nonce_len;
    std::string tag(sealed.substr(1 + k_nonce_len + n));
    std::string plain(n, '\0');
    CipherCtx c;
    int len = 0;
    // The tag must be set before the final step, which compares it. Until that succeeds the
    // decrypted bytes are unproven, so plain is returned only when ok is true.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_len), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(*key), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, bytes(plain), &len, cipher, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_len), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, bytes(plain) + len, &len) == 1;
    // Done before ok is tested, so the key is wiped after a failed opening too.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace orvel::platform
