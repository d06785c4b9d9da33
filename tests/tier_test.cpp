// Hardware tier: reading nvidia-smi's answer, the tier bounds, the one-line
// description, and the real child-process road through a stand-in.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "support.h"
#include "tier.h"

namespace {

using testsupport::ScopedEnv;
using tier::Tier;

// One nvidia-smi answer, its exit code and standard output, with what must be read from it. When
// `gpu` is false, gpu_from_answer must return nothing, and name, driver and vram go unchecked.
struct AnswerCase {
    const char* what;
    std::uint32_t code;
    std::string out;
    bool gpu;
    std::string name;
    std::string driver;
    std::uint32_t vram;
    Tier tier;
};

// The cases pin the tier bounds: 8000 MB and up is Quality, 3500 to 7999 is Balanced, and below
// that or with no GPU it is Lite. Only the first line counts, so a blank first line refuses the
// whole answer. Memory must be plain digits with an optional plus sign and must fit in u32:
// 4294967295 reads, 4294967296 is refused. A nonzero exit refuses even a good line.
TEST(HardwareTier, AnswerLineDecidesGpuAndTier) {
    const AnswerCase cases[] = {
        {"8192 MB", 0, "RTX 4070, 8192, 551.23\n", true, "RTX 4070", "551.23", 8192, Tier::Quality},
        {"8000 MB is the lowest quality", 0, "G, 8000, 1\n", true, "G", "1", 8000, Tier::Quality},
        {"7999 MB", 0, "G, 7999, 1\n", true, "G", "1", 7999, Tier::Balanced},
        {"3500 MB is the lowest balanced", 0, "G, 3500, 1\n", true, "G", "1", 3500, Tier::Balanced},
        {"3499 MB", 0, "G, 3499, 1\n", true, "G", "1", 3499, Tier::Lite},
        {"0 MB", 0, "G, 0, 1\n", true, "G", "1", 0, Tier::Lite},
        {"largest u32", 0, "G, 4294967295, 1", true, "G", "1", 4294967295u, Tier::Quality},
        {"plus sign", 0, "G, +6144, 1\n", true, "G", "1", 6144, Tier::Balanced},
        {"padding trimmed", 0, "  NVIDIA GeForce GTX 1650 ,\t4096 ,  531.79  \n", true,
         "NVIDIA GeForce GTX 1650", "531.79", 4096, Tier::Balanced},
        {"crlf and a second gpu", 0, "First, 2048, 1.0\r\nSecond, 24576, 1.0\r\n", true, "First",
         "1.0", 2048, Tier::Lite},
        {"no final line feed", 0, "G, 12288, 2", true, "G", "2", 12288, Tier::Quality},
        {"four fields use three", 0, "G, 12288, 2, extra\n", true, "G", "2", 12288, Tier::Quality},
        {"error exit with a good line", 9, "G, 12288, 2\n", false, "", "", 0, Tier::Lite},
        {"minus sign", 0, "G, -6144, 1\n", false, "", "", 0, Tier::Lite},
        {"memory with unit", 0, "G, 8192 MiB, 1\n", false, "", "", 0, Tier::Lite},
        {"memory in brackets", 0, "G, [N/A], 1\n", false, "", "", 0, Tier::Lite},
        {"decimal point", 0, "G, 8192.0, 1\n", false, "", "", 0, Tier::Lite},
        {"empty memory", 0, "G, , 1\n", false, "", "", 0, Tier::Lite},
        {"overflow", 0, "G, 4294967296, 1\n", false, "", "", 0, Tier::Lite},
        {"two fields", 0, "G, 8192\n", false, "", "", 0, Tier::Lite},
        {"empty output", 0, "", false, "", "", 0, Tier::Lite},
        {"blank first line", 0, "   \nG, 8192, 1\n", false, "", "", 0, Tier::Lite},
    };
    // ASSERT_EQ returns from the whole test on the first has_value mismatch, so a missing GPU is
    // never dereferenced. SCOPED_TRACE tags that failure with the case's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gpu = tier::gpu_from_answer(c.code, c.out);
        ASSERT_EQ(gpu.has_value(), c.gpu);
        if (gpu) {
            EXPECT_EQ(gpu->name, c.name);
            EXPECT_EQ(gpu->driver, c.driver);
            EXPECT_EQ(gpu->vram_mb, c.vram);
        }
        // tier_for takes the optional, so every refused answer is also checked to land on Lite.
        EXPECT_EQ(tier::tier_for(gpu), c.tier);
    }
}

TEST(HardwareTier, InvalidUtf8InTheNameIsReplacedNotFatal) {
    // 0xFF is not valid UTF-8. It must come back as U+FFFD (EF BF BD), and the answer must still
    // be accepted.
    auto gpu = tier::gpu_from_answer(0, "Card\xff, 4096, 1\n");
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->name, "Card\xEF\xBF\xBD");
}

TEST(HardwareTier, DescriptionHasBothFixedForms) {
    tier::HardwareProfile with;
    with.gpu = tier::GpuInfo{"NVIDIA GeForce RTX 3060", "546.33", 12288};
    with.cpu_threads = 16;
    with.tier = Tier::Quality;
    EXPECT_EQ(tier::describe_hardware(with),
              "NVIDIA GeForce RTX 3060 (12288 MB VRAM, driver 546.33), 16 CPU threads -> tier: quality");

    // A profile whose tier is left at its default must describe itself as lite.
    tier::HardwareProfile without;
    without.cpu_threads = 8;
    EXPECT_EQ(tier::describe_hardware(without), "no NVIDIA GPU detected, 8 CPU threads -> tier: lite");

    EXPECT_EQ(tier::tier_text(Tier::Balanced), "balanced");
}

// A PATH holding only the nvidia-smi stand-in, so no other stand-in shadows
// a real tool and no real nvidia-smi on the machine can answer instead.
fs::path stand_in_bin(const testsupport::TempDir& dir) {
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink(testsupport::standins_dir() / "nvidia-smi", bin / "nvidia-smi");
    return bin;
}

std::size_t expected_threads() {
    // hardware_concurrency may return 0 when the count is unknown, and the tests then expect
    // detect_hardware to report 4 threads.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

TEST(HardwareTier, DetectsGpuThroughNvidiaSmiOnPath) {
    testsupport::TempDir dir;
    ScopedEnv path("PATH", util::path_text(stand_in_bin(dir)));
    // The padding and the CRLF must be trimmed on the real child-process road too, and 12288 MB
    // gives Quality. Each ScopedEnv restores its variable when the test ends.
    ScopedEnv out("NVSMI_STANDIN_OUT", "  NVIDIA GeForce RTX 3060 , 12288 , 546.33 \r\n");

    auto profile = tier::detect_hardware();
    ASSERT_TRUE(profile.gpu);
    EXPECT_EQ(profile.gpu->name, "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(profile.tier, Tier::Quality);
    EXPECT_EQ(profile.cpu_threads, expected_threads());
}

TEST(HardwareTier, EveryNvidiaSmiFailureMeansLiteWithoutGpu) {
    testsupport::TempDir dir;
    const fs::path bin = stand_in_bin(dir);
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    const std::string expected = fmt::format(
        "no NVIDIA GPU detected, {} CPU threads -> tier: lite", expected_threads());

    {
        SCOPED_TRACE("not on PATH");
        // A PATH of one empty folder, so nvidia-smi cannot be started at all.
        ScopedEnv path("PATH", util::path_text(empty));
        auto profile = tier::detect_hardware();
        EXPECT_FALSE(profile.gpu);
        EXPECT_EQ(tier::describe_hardware(profile), expected);
    }
    {
        SCOPED_TRACE("error exit after a good line");
        ScopedEnv path("PATH", util::path_text(bin));
        ScopedEnv code("NVSMI_STANDIN_EXIT", "6");
        ScopedEnv err("NVSMI_STANDIN_ERR", "NVIDIA-SMI has failed\n");
        auto profile = tier::detect_hardware();
        EXPECT_FALSE(profile.gpu);
        EXPECT_EQ(profile.tier, Tier::Lite);
    }
    {
        SCOPED_TRACE("no driver answer at all");
        ScopedEnv path("PATH", util::path_text(bin));
        // An empty answer with exit 0 must still mean no GPU.
        ScopedEnv out("NVSMI_STANDIN_OUT", "");
        EXPECT_FALSE(tier::detect_hardware().gpu);
    }
}

}  // namespace
