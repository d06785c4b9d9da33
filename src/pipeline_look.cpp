// The look fingerprint: a short hash of the settings that shape a finished
// cut, kept as "look.txt" so a changed setting re-makes captions and cuts.
#include "pipeline.h"

#include <cstdio>

#include <fmt/format.h>

namespace pipeline {

std::string look_text(const Config& cfg) {
    // The leading 2 versions the text: a change of its shape must change
    // every fingerprint, or old cuts would survive it.
    std::string t = "[2,";
    config::serialize_layout(cfg.layout, t);
    t += ',';
    config::serialize_style(cfg.style, t);
    t += ',';
    config::serialize_captions(cfg.captions, t);
    t += ',';
    config::serialize_render(cfg.render, t);
    t += ',';
    config::serialize_edit(cfg.edit, t);
    t += ']';
    return t;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t look_hash(std::string_view text) {
    // Keys are 0, so the key words vanish from the initial state.
    std::string bytes(text);
    bytes.push_back(static_cast<char>(0xFF));
    SipState s;
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        s.block(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
    for (int k = 0; i + k < len; ++k) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    }
    s.block(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string look_fingerprint(const Config& cfg) { return fmt::format("{:016x}", look_hash(look_text(cfg))); }

bool look_changed(const fs::path& work_dir, const std::string& fingerprint) {
    bool changed = false;
    if (auto stored = util::read_text_file(work_dir / "look.txt")) {
        changed = transcript::trim_space(*stored) != fingerprint;
    } else {
        // A clip finished before without a stored fingerprint may have been
        // made under any settings; a clip never finished has nothing to re-make.
        changed = !is_missing(work_dir / "manifest.json");
    }
    if (changed) say("    the look changed since this clip was made - re-rendering it\n");
    return changed;
}

}  // namespace pipeline
