// Hardware tier from nvidia-smi's answer and the CPU count.
#include "tier.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "subprocess.h"
#include "util.h"

namespace tier {

namespace {

// One or more digits, optionally after a single "+", at most 4294967295.
// Anything else (sign, point, unit, empty) is not a memory size.
std::optional<std::uint32_t> read_u32(std::string_view s) {
    auto v = util::parse_u64(s);
    if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::size_t logical_processors() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

}  // namespace

std::string_view tier_text(Tier t) {
    switch (t) {
        case Tier::Lite: return "lite";
        case Tier::Balanced: return "balanced";
        case Tier::Quality: return "quality";
    }
    return "lite";
}

std::optional<GpuInfo> gpu_from_answer(std::uint32_t exit_code, std::string_view stdout_bytes) {
    if (exit_code != 0) return std::nullopt;
    std::string text = util::lossy_utf8(stdout_bytes);
    std::string_view line = util::trim(util::first_line(text));
    if (line.empty()) return std::nullopt;

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            pieces.push_back(util::trim(line.substr(start)));
            break;
        }
        pieces.push_back(util::trim(line.substr(start, comma - start)));
        start = comma + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    auto vram = read_u32(pieces[1]);
    if (!vram) return std::nullopt;
    return GpuInfo{std::string(pieces[0]), std::string(pieces[2]), *vram};
}

Tier tier_for(const std::optional<GpuInfo>& gpu) {
    if (!gpu) return Tier::Lite;
    if (gpu->vram_mb > 7999) return Tier::Quality;
    if (gpu->vram_mb > 3499) return Tier::Balanced;
    return Tier::Lite;
}

HardwareProfile detect_hardware() {
    HardwareProfile profile;
    process::Launch launch;
    launch.program = "nvidia-smi";
    launch.args = {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
    // A launch failure or an error exit both mean "no usable GPU"; the reason
    // is not shown anywhere, so it is dropped here along with stderr.
    if (auto answer = process::run_capture(launch)) {
        profile.gpu = gpu_from_answer(answer->code, answer->out);
    }
    profile.cpu_threads = logical_processors();
    profile.tier = tier_for(profile.gpu);
    return profile;
}

std::string describe_hardware(const HardwareProfile& profile) {
    if (profile.gpu) {
        return fmt::format("{} ({} MB VRAM, driver {}), {} CPU threads -> tier: {}",
                           util::printable(profile.gpu->name), profile.gpu->vram_mb,
                           util::printable(profile.gpu->driver), profile.cpu_threads,
                           tier_text(profile.tier));
    }
    return fmt::format("no NVIDIA GPU detected, {} CPU threads -> tier: {}", profile.cpu_threads,
                       tier_text(profile.tier));
}

}  // namespace tier
