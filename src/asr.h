// Speech recognition: one run of the Python speech sidecar over a batch of
// clips (so the model loads once), its progress lines turned into progress,
// and the one-time int8 copy of a local speech model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "subprocess.h"
#include "tier.h"
#include "util.h"

namespace asr {

// One job: a speech WAV in, a transcript JSON file out (paths as text).
struct AsrJob {
    std::string audio;
    std::string out;
};

// The batch file handed to the sidecar: {"jobs": [{"audio", "out"}, ...]}.
struct AsrBatch {
    std::vector<AsrJob> jobs;
};

util::Json serialize_batch(const AsrBatch& batch);

// The prepared sidecar invocation.
struct AsrCommand {
    fs::path python;
    std::vector<std::string> args;  // the script path first
    std::string model;              // the value of "--model"
    std::string device;
    std::string compute_type;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
};

// Runs the sidecar once over all jobs. Nothing at all happens for no jobs.
// Any failure ends the batch ("ASR sidecar failed with exit code: N", ...).
Status transcribe_batch(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                        const std::vector<AsrJob>& jobs, const fs::path& batch_file);

Result<AsrCommand> sidecar_command(const fs::path& root, const Config& cfg, bool has_gpu, tier::Tier tier);

// "auto" -> "cuda" with a GPU, else "cpu"; anything else unchanged.
std::string resolve_device(std::string_view device, bool has_gpu);
// "auto" -> by device and tier (int8 / int8_float16 / float16); anything else unchanged.
std::string resolve_compute_type(std::string_view compute_type, tier::Tier tier, std::string_view device);

// Creates the models folder's download caches and points the child's cache
// variables at them.
Status set_cache_env(AsrCommand& cmd, const fs::path& models);

// State of the sidecar's standard-error reader.
struct TranscribeOutput {
    std::uint64_t file = 0;        // the file the sidecar announced last ("--- [i/n]")
    double file_count = 1.0;
    bool progress_active = false;
    std::function<void()> model_ready;  // stops the load ticker
};

// Handles one line of the sidecar's standard error (line ends already
// removed): progress lines move the bar and return false; every other line
// returns true and is to be echoed.
bool handle_transcribe_line(std::string_view line, TranscribeOutput& state);

// Reads the sidecar's standard error to its end, handling and echoing lines.
void read_transcribe_output(process::Pipe& pipe, TranscribeOutput& state);

// --- int8 copy of a local model -------------------------------------------

// Makes the int8 copy when the run will use an int8 compute type and the
// model is a local folder, remembering success and failure in marker files.
Status prepare_int8(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw);
bool int8_is_valid(const fs::path& model_dir, const fs::path& int8_dir);
fs::path int8_dir(const fs::path& model_dir);
// "{size} {mtime seconds}" of model_dir/"model.bin"; empty when it is missing.
std::string model_signature(const fs::path& model_dir);

// Handles one line of the quantisation script's output: "@progress x" moves
// the bar; other non-blank lines are printed indented.
void handle_quantize_line(std::string_view line);
void read_quantize_output(process::Pipe& pipe);

}  // namespace asr
