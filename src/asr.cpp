// The speech sidecar's batch run and the one-time int8 model copy.
#include "asr.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ffcmd.h"
#include "progress.h"
#include "transcript.h"

namespace asr {

namespace {

using util::Json;

// A decimal floating-point number and nothing else ("+0.5", "1e-3", "inf").
std::optional<double> parse_f64(std::string_view s) {
    // from_chars takes a leading '-' but not '+', so one '+' is removed by hand. A second sign
    // right after it ("+-1", "++1") is refused, because from_chars would otherwise accept "-1".
    // For example "+0.5" reads as 0.5 and "+-1" gives nothing.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
    }
    // Empty text, including a lone "+", has no number in it.
    if (s.empty()) return std::nullopt;
    double v = 0.0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used: "0.5x" stops at 'x' and is refused. A value out of the double
    // range comes back with an error code and is refused too.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Errors are dropped: a file that is not there is the usual case.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Flushed at once so the line appears before any later output from a child that writes to the same
// inherited standard output.
void print_out(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// The jobs keep their given order. An empty batch gives {"jobs": []}.
Json serialize_batch(const AsrBatch& batch) {
    Json jobs = Json::array();
    for (const auto& j : batch.jobs) {
        Json o = Json::object();
        o["audio"] = j.audio;
        o["out"] = j.out;
        jobs.push_back(std::move(o));
    }
    Json o = Json::object();
    o["jobs"] = std::move(jobs);
    return o;
}

// Only the exact text "auto" is resolved; any other text, including an unknown device, goes to the
// sidecar unchanged.
std::string resolve_device(std::string_view device, bool has_gpu) {
    if (device == "auto") return has_gpu ? "cuda" : "cpu";
    return std::string(device);
}

// An explicit value passes through even on a CPU. For "auto": off CUDA the result is always int8;
// on CUDA, Quality gives float16, Balanced gives int8_float16, and Lite falls out of the switch to
// int8. Example: auto, cuda, Balanced gives "int8_float16".
std::string resolve_compute_type(std::string_view compute_type, tier::Tier tier, std::string_view device) {
    if (compute_type != "auto") return std::string(compute_type);
    if (device != "cuda") return "int8";
    switch (tier) {
        case tier::Tier::Quality: return "float16";
        case tier::Tier::Balanced: return "int8_float16";
        case tier::Tier::Lite: break;
    }
    return "int8";
}

Result<AsrCommand> sidecar_command(const fs::path& root, const Config& cfg, bool has_gpu, tier::Tier tier) {
    AsrCommand cmd;
    cmd.python = config::join_root(root, cfg.asr.python);
    if (!util::path_exists(cmd.python))
        return fail(fmt::format(
            "ASR sidecar interpreter missing: {}\nRun: powershell -ExecutionPolicy Bypass -File sidecars\\setup.ps1",
            util::path_text(cmd.python)));
    const fs::path script = config::join_root(root, cfg.asr.script);
    if (!util::path_exists(script)) return fail(fmt::format("ASR sidecar script missing: {}", util::path_text(script)));

    cmd.device = resolve_device(cfg.asr.device, has_gpu);
    cmd.compute_type = resolve_compute_type(cfg.asr.compute_type, tier, cmd.device);

    const fs::path m = config::join_root(root, cfg.asr.model);
    const fs::path d = int8_dir(m);
    // The model is chosen in this order: the int8 copy, only for an int8 compute type whose marker
    // still matches the source; else the local folder when it holds model.bin; else the configured
    // text as it stands.
    if (cmd.compute_type.starts_with("int8") && int8_is_valid(m, d))
        cmd.model = util::path_text(d);
    else if (util::path_exists(m / "model.bin"))
        cmd.model = util::path_text(m);
    else
        cmd.model = cfg.asr.model;  // a model-hub id the sidecar downloads

    // The script path must stay first: transcribe_batch inserts "--batch FILE" at index 1, right
    // after it.
    cmd.args = {util::path_text(script),
                "--model",
                cmd.model,
                "--model-dir",
                util::path_text(config::models_dir(cfg, root)),
                "--device",
                cmd.device,
                "--compute-type",
                cmd.compute_type,
                "--language",
                cfg.asr.language,
                "--beam-size",
                std::to_string(cfg.asr.beam_size),
                cfg.asr.vad ? "--vad" : "--no-vad"};
    // Hotwords that are blank after trimming are left out. When they are passed, the untrimmed
    // text is what goes.
    if (!transcript::trim_space(cfg.asr.hotwords).empty()) {
        cmd.args.push_back("--hotwords");
        cmd.args.push_back(cfg.asr.hotwords);
    }
    return cmd;
}

// Both folders are made before any variable is set, so a failure leaves cmd.env untouched. The hub
// caches point at the models folder itself, HF_HOME and XDG_CACHE_HOME at models/hf, and the xet
// cache at models/xet.
Status set_cache_env(AsrCommand& cmd, const fs::path& models) {
    const fs::path hf = models / "hf";
    const fs::path xet = models / "xet";
    for (const fs::path& dir : {hf, xet})
        if (auto made = util::create_dirs(dir); !made) return made;
    const std::string m = util::path_text(models);
    cmd.env.emplace_back("HF_HOME", util::path_text(hf));
    cmd.env.emplace_back("HF_HUB_CACHE", m);
    cmd.env.emplace_back("HF_XET_CACHE", util::path_text(xet));
    cmd.env.emplace_back("HUGGINGFACE_HUB_CACHE", m);
    cmd.env.emplace_back("TRANSFORMERS_CACHE", m);
    cmd.env.emplace_back("XDG_CACHE_HOME", util::path_text(hf));
    // These two variables make the child's Python read and write its text as UTF-8.
    cmd.env.emplace_back("PYTHONUTF8", "1");
    cmd.env.emplace_back("PYTHONIOENCODING", "utf-8");
    return {};
}

bool handle_transcribe_line(std::string_view line, TranscribeOutput& st) {
    const std::string_view t = transcript::trim_space(line);
    if (t.starts_with("@progress ")) {
        if (auto x = parse_f64(transcript::trim_space(t.substr(10)))) {
            // Loading covers 0 to 0.35 of the bar; the files share the remaining 0.65 evenly. k
            // counts the files finished before the current one. Example: 4 files, file 2 at 0.5
            // gives 0.35 + 0.65 * 1.5 / 4 = 0.59375. Before "model ready", file is 0, so k is 0.
            const double k = st.file == 0 ? 0.0 : static_cast<double>(st.file - 1);
            progress::fraction(0.35 + 0.65 * (k + *x) / st.file_count);
        }
        return false;
    }
    if (t.starts_with("model ready")) {
        if (st.model_ready) st.model_ready();
        if (st.progress_active) progress::set_label("Transcribing");
        // From here on, progress that arrives before the first "--- [" line counts as the first
        // file's.
        st.file = 1;
        return true;
    }
    // The text between "[" and "/" is read as the file number: "--- [3/7] a.wav" sets file to 3.
    // When parse_u64 gives nothing, the number stays as it was. Such a line is still echoed.
    if (t.starts_with("--- [")) {
        std::string_view rest = t.substr(5);
        if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
        if (auto i = util::parse_u64(rest)) st.file = *i;
        return true;
    }
    return true;
}

void read_transcribe_output(process::Pipe& pipe, TranscribeOutput& state) {
    pipe.read_lines([&](std::string_view line) {
        if (!handle_transcribe_line(line, state)) return;
        // The sidecar prints file names and recognised text: never let them
        // carry control sequences onto the user's console. Its download bars
        // redraw with carriage returns, which stay.
        const std::string echo = util::console_safe(line) + "\n";
        std::fwrite(echo.data(), 1, echo.size(), stderr);
        std::fflush(stderr);
    });
}

// The steps run in order: int8 preparation, building the command, writing the batch file, clearing
// each output path, inserting --batch, setting the cache variables, then spawning the sidecar and
// reading its standard error until it ends before waiting for it.
Status transcribe_batch(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw,
                        const std::vector<AsrJob>& jobs, const fs::path& batch_file) {
    if (jobs.empty()) return {};

    // A failed int8 copy does not end the batch. Its marker then does not match, so
    // sidecar_command picks the original model.
    if (auto prepared = prepare_int8(root, cfg, hw); !prepared)
        print_out(fmt::format("  could not prepare the int8 speech model, using the original: {}\n",
                              prepared.error().joined()));

    auto command = sidecar_command(root, cfg, hw.gpu.has_value(), hw.tier);
    if (!command) return tl::unexpected(std::move(command.error()));
    AsrCommand& cmd = *command;

    if (auto written = util::write_json(batch_file, serialize_batch(AsrBatch{jobs})); !written) return written;
    // util::remove_special_file runs on each job's output path before the sidecar starts. Any
    // failure there ends the batch before launch.
    for (const auto& job : jobs) {
        if (auto cleared = util::remove_special_file(util::path_from_utf8(job.out)); !cleared) return cleared;
    }
    cmd.args.insert(cmd.args.begin() + 1, {"--batch", util::path_text(batch_file)});

    print_out(fmt::format("  transcribing {} clip(s): faster-whisper {} on {} ({})\n", jobs.size(),
                          util::printable(cmd.model), cmd.device, cmd.compute_type));

    if (auto env = set_cache_env(cmd, config::models_dir(cfg, root)); !env) return env;

    process::Launch launch;
    launch.program = util::path_text(cmd.python);
    launch.args = cmd.args;
    launch.env = cmd.env;
    // Standard input and output are ours: whatever the sidecar prints goes
    // straight to the user; only its standard error is read here.
    launch.in = process::Stdio::Inherit;
    launch.out = process::Stdio::Inherit;
    launch.err = process::Stdio::Pipe;
    auto child = process::Child::spawn(launch);
    if (!child)
        return fail(std::move(child.error())
                        .context(fmt::format("launching ASR sidecar: {}", util::path_text(cmd.python))));

    // Kept as a double so the progress arithmetic in handle_transcribe_line is floating point.
    TranscribeOutput state;
    state.file_count = static_cast<double>(jobs.size());
    state.progress_active = progress::is_active();
    // The ticker creeps the bar while the model loads. It is stopped (and its
    // thread joined) at "model ready" or when the sidecar's output ends.
    std::optional<progress::Ticker> ticker;
    if (state.progress_active) {
        progress::set_label("Loading the speech model");
        ticker.emplace();
    }
    // Captures the ticker by reference. That holds because read_transcribe_output runs and returns
    // within this function.
    state.model_ready = [&] {
        if (ticker) ticker->stop();
    };
    read_transcribe_output(child->stderr_pipe(), state);
    // Covers output that ends without ever printing "model ready".
    if (ticker) ticker->stop();

    auto code = child->wait();
    if (!code) return tl::unexpected(std::move(code.error()));
    // A nonzero exit is an error, written with ffcmd::exit_status_text.
    if (*code != 0) return fail(fmt::format("ASR sidecar failed with {}", ffcmd::exit_status_text(*code)));
    return {};
}

// ---------------------------------------------------------------------------
// int8 copy

fs::path int8_dir(const fs::path& model_dir) {
    // "models/x/" and "models/x/." name the folder x too: drop trailing
    // separators and "." first. A path ending in ".." has no name of its own.
    fs::path p = model_dir;
    // Climbs while the last element is empty or ".", and stops at a root. "models/x/" becomes
    // "models/x", giving "models/x-local-int8". A root such as "/" has nothing to climb, so it
    // ends up as "/-local-int8".
    while ((!p.has_filename() || p.filename() == ".") && p.has_relative_path() && p.parent_path() != p)
        p = p.parent_path();
    if (!p.has_filename() || p.filename() == "." || p.filename() == "..") return model_dir / "-local-int8";
    fs::path name = p.filename();
    name += "-local-int8";
    return p.parent_path() / name;
}

// The size and the modification time rounded down to whole seconds. Example: 2048 bytes at mtime
// 12.9 gives "2048 12".
std::string model_signature(const fs::path& model_dir) {
    auto facts = util::file_facts(model_dir / "model.bin");
    if (!facts) return {};
    return fmt::format("{} {}", facts->size, static_cast<std::uint64_t>(std::floor(facts->mtime)));
}

// Valid only when all of these hold: the marker parses as a JSON object, both model.bin files
// exist, format is 1, src_size and dst_size equal the two files' sizes, and src_mtime is within
// one second of the source's time. Any source rewritten with a new size or time makes the copy
// stale.
bool int8_is_valid(const fs::path& model_dir, const fs::path& dir) {
    auto text = util::read_text_file(dir / "morvencal-int8.json");
    if (!text) return false;
    // The script writes the marker; it is read as plain JSON, where a key
    // given twice keeps its last value.
    auto marker = util::parse_json(*text, util::RepeatedKeys::unread_may_repeat);
    if (!marker || !marker->is_object()) return false;
    auto src = util::file_facts(model_dir / "model.bin");
    auto dst = util::file_facts(dir / "model.bin");
    if (!src || !dst) return false;
    auto get = [&](const char* key) -> const Json* {
        auto it = marker->find(key);
        return it == marker->end() ? nullptr : &*it;
    };
    const Json* format = get("format");
    const Json* src_size = get("src_size");
    const Json* dst_size = get("dst_size");
    const Json* src_mtime = get("src_mtime");
    if (!format || !src_size || !dst_size || !src_mtime) return false;
    if (util::non_negative_int(*format) != std::optional<std::uint64_t>(1)) return false;
    if (util::non_negative_int(*src_size) != std::optional<std::uint64_t>(src->size)) return false;
    if (util::non_negative_int(*dst_size) != std::optional<std::uint64_t>(dst->size)) return false;
    if (!src_mtime->is_number()) return false;
    return std::fabs(src_mtime->get<double>() - src->mtime) < 1.0;
}

// The prefix is tested before trimming. A "@progress" line whose value does not parse falls
// through and is printed like any other line.
void handle_quantize_line(std::string_view line) {
    if (line.starts_with("@progress ")) {
        if (auto x = parse_f64(transcript::trim_space(line.substr(10)))) {
            progress::fraction(*x);
            return;
        }
    }
    if (transcript::trim_space(line).empty()) return;
    print_out("  " + util::console_safe(line) + "\n");
}

void read_quantize_output(process::Pipe& pipe) { pipe.read_lines(handle_quantize_line); }

Status prepare_int8(const fs::path& root, const Config& cfg, const tier::HardwareProfile& hw) {
    const std::string device = resolve_device(cfg.asr.device, hw.gpu.has_value());
    const std::string compute = resolve_compute_type(cfg.asr.compute_type, hw.tier, device);
    // Without an int8 compute type the copy would never be used, so nothing is done.
    if (!compute.starts_with("int8")) return {};

    const fs::path m = config::join_root(root, cfg.asr.model);
    const fs::path d = int8_dir(m);
    if (int8_is_valid(m, d)) return {};
    // Without a local model.bin, such as a hub id, there is nothing to copy from.
    if (!util::path_exists(m / "model.bin")) return {};

    const fs::path failed_marker = d / "morvencal-int8.failed";
    const std::string signature = model_signature(m);
    // The failure marker holds the signature of the source that failed. The same source is not
    // retried, but a changed model.bin gets a new attempt. model.bin exists here, so the signature
    // is normally not empty.
    if (auto last = util::read_text_file(failed_marker); last && *last == signature) {
        print_out("  the int8 speech model could not be made last time; using the original\n");
        return {};
    }

    // The script writes under these names: a file there goes first, so a
    // hard link at one never has the script write into the file it shares.
    remove_quietly(d / "model.bin");
    remove_quietly(d / "model.bin.part");
    remove_quietly(d / "morvencal-int8.json");

    const fs::path python = config::join_root(root, cfg.asr.python);
    // The quantize script is taken from the same folder as the sidecar script.
    const fs::path script = config::join_root(root, cfg.asr.script).replace_filename("quantize_model.py");
    if (!util::path_exists(python) || !util::path_exists(script))
        return fail(fmt::format("quantize script missing: {}", util::path_text(script)));

    print_out("  preparing the int8 speech model (one time, a few minutes)...\n");
    progress::set_label("Preparing the speech model (one time)");

    process::Launch launch;
    launch.program = util::path_text(python);
    launch.args = {util::path_text(script), "--src", util::path_text(m), "--dst", util::path_text(d)};
    launch.env = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    launch.in = process::Stdio::Inherit;
    // The streams are the reverse of transcription: standard output is read for progress, and
    // standard error goes straight to the user.
    launch.out = process::Stdio::Pipe;
    launch.err = process::Stdio::Inherit;
    auto child = process::Child::spawn(launch);
    if (!child) return fail(std::move(child.error()).context("launching the quantize script"));

    read_quantize_output(child->stdout_pipe());
    auto code = child->wait();
    if (!code) return tl::unexpected(std::move(code.error()));

    // Success needs both exit code 0 and a valid marker. An exit of 0 that leaves no matching
    // marker counts as a failure.
    if (*code == 0 && int8_is_valid(m, d)) {
        remove_quietly(failed_marker);
        return {};
    }
    // Remember the failure against this exact source, so the next run does
    // not spend minutes on the same attempt again.
    remove_quietly(d / "model.bin.part");
    (void)util::create_dirs(d);
    (void)util::write_file_atomic(failed_marker, signature);
    // transcribe_batch only prints this error and goes on with the original model.
    return fail(fmt::format("quantize script exited with {}", ffcmd::exit_status_text(*code)));
}

}  // namespace asr
