// Hardware tier: what nvidia-smi says about the first GPU, the CPU thread
// count, and the tier that sizes the speech-recognition work from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tier {

enum class Tier { Lite, Balanced, Quality };

// "lite", "balanced" or "quality": the one text of a tier wherever it is
// shown or stored.
std::string_view tier_text(Tier t);

struct GpuInfo {
    std::string name;    // trimmed
    std::string driver;  // trimmed
    std::uint32_t vram_mb = 0;
};

struct HardwareProfile {
    std::optional<GpuInfo> gpu;  // absent when nvidia-smi gave no usable answer
    std::size_t cpu_threads = 4;
    Tier tier = Tier::Lite;
};

// Asks nvidia-smi (found through PATH) and counts the logical processors.
// Never fails and prints nothing; every problem with nvidia-smi means "no GPU".
HardwareProfile detect_hardware();

// One line: "{name} ({vram} MB VRAM, driver {driver}), {n} CPU threads -> tier: {tier}"
// or "no NVIDIA GPU detected, {n} CPU threads -> tier: lite". The GPU name
// comes from outside and is made printable.
std::string describe_hardware(const HardwareProfile& profile);

// The GPU read from nvidia-smi's exit code and standard output (raw bytes):
// only the first line counts, and it must hold at least name, memory and
// driver with the memory a plain unsigned number.
std::optional<GpuInfo> gpu_from_answer(std::uint32_t exit_code, std::string_view stdout_bytes);

// Quality from 8000 MB, Balanced from 3500 MB, Lite below or without a GPU.
Tier tier_for(const std::optional<GpuInfo>& gpu);

}  // namespace tier
