#pragma once
// The messages between the program and a speech worker: a 32-bit length, then the fields in
// order (little-endian numbers, strings as a 32-bit length and their bytes).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::speech::wire {

enum Op : std::uint8_t { Load = 'L', Generate = 'G', Ok = 'Y', Error = 'N' };

// A message longer than this is a broken peer; a minute of 48 kHz float samples is well below.
inline constexpr std::uint32_t k_max_message = 256u << 20;

class Writer {
public:
    explicit Writer(Op op) { buf_.push_back(static_cast<char>(op)); }
    Writer& u32(std::uint32_t v) { return raw(&v, 4); }
    Writer& i32(std::int32_t v) { return raw(&v, 4); }
    Writer& f32(float v) { return raw(&v, 4); }
    Writer& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        buf_.append(s);
        return *this;
    }
    Writer& raw(const void* p, std::size_t n) {
        buf_.append(static_cast<const char*>(p), n);
        return *this;
    }
    const std::string& bytes() const { return buf_; }

private:
    std::string buf_;
};

// Reads fields until one is missing; ok() then answers false.
class Reader {
public:
    explicit Reader(std::string_view msg) : rest_(msg) {}
    std::uint8_t op() { return take(1) ? static_cast<std::uint8_t>(last_[0]) : 0; }
    std::uint32_t u32() { return number<std::uint32_t>(); }
    std::int32_t i32() { return number<std::int32_t>(); }
    float f32() { return number<float>(); }
    std::string str() {
        const std::uint32_t n = u32();
        return take(n) ? std::string(last_) : std::string();
    }
    std::string_view raw(std::size_t n) { return take(n) ? last_ : std::string_view(); }
    bool ok() const { return ok_; }

private:
    template <class T>
    T number() {
        T v{};
        if (take(sizeof(T))) std::memcpy(&v, last_.data(), sizeof(T));
        return v;
    }
    bool take(std::size_t n) {
        if (!ok_ || rest_.size() < n) return ok_ = false;
        last_ = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    std::string_view rest_, last_;
    bool ok_ = true;
};

// How the worker answers a generation: the runtime's floats (for processing), or the WAV image
// the player plays, converted once in the worker at half the size.
enum class Samples : std::uint32_t { Float = 0, Wav = 1 };

// Whole messages over a stream socket; false when the peer has gone.
bool send_message(int fd, std::string_view bytes);
std::optional<std::string> receive_message(int fd);

// A message whose body after the operation byte is read straight into a byte buffer of its own.
struct BytesMessage {
    std::uint8_t op = 0;
    std::vector<std::uint8_t> body;
};
std::optional<BytesMessage> receive_bytes_message(int fd);

}  // namespace orvel::speech::wire
