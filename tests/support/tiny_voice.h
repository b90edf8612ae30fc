#pragma once
// A tiny VITS-shaped voice the speech runtime loads like a real one: an ONNX model (opset 13)
// that gives 0.1 s x length_scale of a sine per input token, its pitch set by the speaker id,
// and a tokens.txt of "_", a-z and space. Header-only, for the tests and the benchmarks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::test {

struct TinyVoice {
    int sample_rate = 16000;
    int speakers = 4;  // 0 leaves n_speakers out, which the runtime refuses
};

namespace tiny_voice_detail {

// Protocol-buffer wire format: the few field kinds an ONNX model needs.
class Proto {
public:
    Proto& varint(int field, std::uint64_t v) {
        key(field, 0);
        put_varint(v);
        return *this;
    }
    Proto& bytes(int field, std::string_view s) {
        key(field, 2);
        put_varint(s.size());
        out_.append(s);
        return *this;
    }
    Proto& message(int field, const Proto& m) { return bytes(field, m.out_); }
    Proto& fixed32(int field, float f) {
        key(field, 5);
        char b[4];
        std::memcpy(b, &f, 4);
        out_.append(b, 4);
        return *this;
    }
    const std::string& str() const { return out_; }

private:
    void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | wire); }
    void put_varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    std::string out_;
};

constexpr int k_float = 1, k_int64 = 7;

inline Proto node(std::string_view op, std::vector<std::string_view> in, std::string_view out,
                  const Proto* attribute = nullptr) {
    Proto n;
    for (auto i : in) n.bytes(1, i);
    n.bytes(2, out).bytes(3, out).bytes(4, op);
    if (attribute) n.message(5, *attribute);
    return n;
}

// A scalar initializer.
inline Proto scalar_float(std::string_view name, float v) {
    Proto t;
    t.varint(2, k_float).fixed32(4, v).bytes(8, name);
    return t;
}
inline Proto scalar_int64(std::string_view name, std::int64_t v) {
    Proto t;
    t.varint(2, k_int64).varint(7, static_cast<std::uint64_t>(v)).bytes(8, name);
    return t;
}

// A tensor input or output; a dimension below 0 is named instead of sized.
inline Proto value_info(std::string_view name, int elem_type, std::vector<std::int64_t> dims) {
    Proto shape;
    int unnamed = 0;
    for (auto d : dims) {
        Proto dim;
        if (d >= 0) dim.varint(1, static_cast<std::uint64_t>(d));
        else dim.bytes(2, std::string(name) + "_" + std::to_string(unnamed++));
        shape.message(1, dim);
    }
    Proto tensor;
    tensor.varint(1, static_cast<std::uint64_t>(elem_type)).message(2, shape);
    Proto type;
    type.message(1, tensor);
    Proto info;
    info.bytes(1, name).message(2, type);
    return info;
}

}  // namespace tiny_voice_detail

// The model file's bytes.
inline std::string tiny_vits_model(const TinyVoice& v = {}) {
    using namespace tiny_voice_detail;
    Proto g;
    Proto to_float;
    to_float.bytes(1, "to").varint(20, 2).varint(3, k_float);  // INT attribute
    // samples = N tokens x 0.1 s x length_scale; y = 0.5 sin(t x step x (1 + sid / 2))
    g.message(1, node("Shape", {"x"}, "x_shape"));
    g.message(1, node("Gather", {"x_shape", "one_i"}, "n_tokens"));
    g.message(1, node("Cast", {"n_tokens"}, "n_tokens_f", &to_float));
    g.message(1, node("Mul", {"n_tokens_f", "per_token"}, "base_len"));
    g.message(1, node("Gather", {"length_scale", "zero_i"}, "ls"));
    g.message(1, node("Mul", {"base_len", "ls"}, "n_samples"));
    g.message(1, node("Range", {"zero_f", "n_samples", "one_f"}, "t"));
    g.message(1, node("Gather", {"sid", "zero_i"}, "sid0"));
    g.message(1, node("Cast", {"sid0"}, "sid_f", &to_float));
    g.message(1, node("Mul", {"sid_f", "half"}, "sid_half"));
    g.message(1, node("Add", {"sid_half", "one_f"}, "pitch"));
    g.message(1, node("Mul", {"pitch", "step"}, "freq"));
    g.message(1, node("Mul", {"t", "freq"}, "phase"));
    g.message(1, node("Sin", {"phase"}, "wave"));
    g.message(1, node("Mul", {"wave", "half"}, "y"));
    g.bytes(2, "tiny_vits");
    g.message(5, scalar_int64("one_i", 1));
    g.message(5, scalar_int64("zero_i", 0));
    g.message(5, scalar_float("zero_f", 0.0f));
    g.message(5, scalar_float("one_f", 1.0f));
    g.message(5, scalar_float("half", 0.5f));
    g.message(5, scalar_float("per_token", 0.1f * static_cast<float>(v.sample_rate > 0 ? v.sample_rate : 16000)));
    g.message(5, scalar_float("step", 0.1f));
    g.message(11, value_info("x", k_int64, {1, -1}));
    g.message(11, value_info("x_length", k_int64, {1}));
    g.message(11, value_info("noise_scale", k_float, {1}));
    g.message(11, value_info("length_scale", k_float, {1}));
    g.message(11, value_info("noise_scale_w", k_float, {1}));
    g.message(11, value_info("sid", k_int64, {1}));
    g.message(12, value_info("y", k_float, {-1}));

    Proto m;
    m.varint(1, 7).bytes(2, "orvel-tests");
    m.message(7, g);
    Proto opset;
    opset.bytes(1, "").varint(2, 13);
    m.message(8, opset);
    auto meta = [&](std::string_view k, std::string_view val) {
        Proto e;
        e.bytes(1, k).bytes(2, val);
        m.message(14, e);
    };
    meta("sample_rate", std::to_string(v.sample_rate));
    if (v.speakers > 0) meta("n_speakers", std::to_string(v.speakers));
    meta("language", "English");
    meta("comment", "tiny test voice");
    meta("frontend", "characters");
    meta("add_blank", "0");
    return m.str();
}

inline std::string tiny_vits_tokens() {
    std::string t = "_ 0\n";
    for (char c = 'a'; c <= 'z'; ++c) t += std::string(1, c) + " " + std::to_string(c - 'a' + 1) + "\n";
    t += "  27\n";
    return t;
}

inline void write_file_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A voice folder as an install leaves it: the model, tokens.txt and, unless told, the marker.
inline void write_tiny_voice(const std::filesystem::path& dir, std::string_view model_bytes, bool marker = true) {
    write_file_bytes(dir / "tiny" / "tiny.onnx", model_bytes);
    write_file_bytes(dir / "tiny" / "tokens.txt", tiny_vits_tokens());
    if (marker) write_file_bytes(dir / ".installed", "tiny.tar.bz2");
}

// The folder install-deps fills with the runtime's two libraries.
inline std::filesystem::path speech_runtime_cache() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "/") / ".cache";
    return base / "orvel-reader" / "sherpa-onnx-1.13.8";
}

}  // namespace orvel::test
