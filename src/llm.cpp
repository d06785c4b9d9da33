#include "llm.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ffcmd.h"
#include "transcript.h"

namespace llm {

namespace {

// Handles alive in this process that own a child. Every server listens on
// `llm.port`, so a second one could only fail to bind or, worse, leave our
// requests talking to the first.
std::atomic<int> g_live_servers{0};

constexpr std::size_t kMaxHealthBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxPropsBytes = 10485760;
// The chat call waits as long as the model takes; a day stands for "no limit"
// without overflowing the socket layer's millisecond counters.
constexpr time_t kNoTimeoutSecs = 24 * 60 * 60;

// GET of a small document from the local server; the body is kept up to
// `cap` bytes and anything longer counts as a failed request.
struct SmallGet {
    int status = 0;
    std::string body;
};
std::optional<SmallGet> get_capped(std::uint16_t port, const char* path, std::size_t cap) {
    httplib::Client cli("127.0.0.1", port);
    SmallGet out;
    auto res = cli.Get(path, [&](const char* data, std::size_t n) {
        if (out.body.size() + n > cap) return false;
        out.body.append(data, n);
        return true;
    });
    if (!res) return std::nullopt;
    out.status = res->status;
    return out;
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

void dump_file(const fs::path& path, std::string_view text) {
    (void)util::write_file_atomic(path, text);
}

}  // namespace

// ---------------------------------------------------------------------------
// The handle

// The server's output, drained for its whole life (an unread pipe fills up
// and stalls it) and kept only as its last lines: a server that dies while
// starting (a shared library it cannot load, a model it cannot read) says
// why only there.
struct LlamaServer::Output {
    // A line longer than this is cut: a log line can be a whole prompt.
    static constexpr std::size_t kMaxLineChars = 300;

    std::mutex lock;
    std::deque<std::string> lines;  // under lock
    std::vector<std::thread> readers;

    void keep(std::string_view line) {
        line = util::trim(line);
        if (line.empty()) return;
        // Shown on the console under our own message: no colours, cursor
        // moves or line breaks of the server's may reach it.
        std::string shown = util::printable(util::console_safe(util::first_chars(line, kMaxLineChars)));
        std::lock_guard<std::mutex> held(lock);
        lines.push_back(std::move(shown));
        if (lines.size() > kOutputTailLines) lines.pop_front();
    }
};

LlamaServer::LlamaServer(process::Child c, std::string m, std::uint16_t p)
    : child(std::move(c)), model(std::move(m)), port(p), output_(std::make_unique<Output>()) {
    ++g_live_servers;
    Output* out = output_.get();
    for (process::Pipe* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
        if (!pipe->is_open()) continue;
        try {
            out->readers.emplace_back([out, owned = std::move(*pipe)]() mutable {
                owned.read_lines([out](std::string_view line) { out->keep(line); });
            });
        } catch (const std::system_error&) {
            // Without a reader the server would stall on a full pipe; ended
            // now, it fails its start as a server that exited.
            child->kill();
        }
    }
}

LlamaServer::LlamaServer(LlamaServer&& o) noexcept
    : child(std::move(o.child)), model(std::move(o.model)), port(o.port), output_(std::move(o.output_)) {
    o.child.reset();
}

LlamaServer& LlamaServer::operator=(LlamaServer&& o) noexcept {
    if (this != &o) {
        stop();
        child = std::move(o.child);
        o.child.reset();
        model = std::move(o.model);
        port = o.port;
        output_ = std::move(o.output_);
    }
    return *this;
}

LlamaServer::~LlamaServer() { stop(); }

void LlamaServer::stop() {
    if (!child) return;
    // Never a graceful stop: the server holds nothing worth saving. Errors of
    // either step are of no use to anyone at this point.
    child->kill();
    (void)child->wait();
    child.reset();
    join_readers();
    --g_live_servers;
}

void LlamaServer::join_readers() {
    if (!output_) return;
    for (auto& reader : output_->readers) {
        if (reader.joinable()) reader.join();
    }
}

std::vector<std::string> LlamaServer::last_output() {
    if (!output_) return {};
    join_readers();
    std::lock_guard<std::mutex> held(output_->lock);
    return {output_->lines.begin(), output_->lines.end()};
}

// ---------------------------------------------------------------------------
// Starting

std::optional<std::string> model_file_key(std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    auto cut = text.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return util::to_lower(name);
}

std::optional<fs::path> missing_model_file(const fs::path& root, std::string_view text, bool projector) {
    if (transcript::trim_space(text).empty()) return std::nullopt;
    fs::path path = config::join_root(root, text);
    if (util::path_exists(path)) return std::nullopt;
    if (projector || util::to_lower(text).ends_with(".gguf")) return path;
    // "org/repo" reads as a folder and a file too; only a folder that is
    // there tells a path from a model-hub reference.
    const auto cut = text.find_last_of("/\\");
    std::error_code ec;
    if (cut != std::string_view::npos && fs::is_directory(config::join_root(root, text.substr(0, cut + 1)), ec))
        return path;
    return std::nullopt;
}

std::vector<std::string> server_args(const fs::path& root, const config::Config& cfg,
                                     const std::string& model, const std::string& mmproj,
                                     std::uint32_t context) {
    std::vector<std::string> args;
    fs::path model_path = config::join_root(root, model);
    // Case-sensitive on purpose: anything else is an identifier the server
    // resolves (and downloads) itself.
    if (model.ends_with(".gguf") && util::path_exists(model_path)) {
        args = {"-m", util::path_text(model_path)};
    } else {
        args = {"-hf", model};
    }
    std::vector<std::string> rest = {
        "--port", std::to_string(cfg.llm.port), "--host", "127.0.0.1",
        "-ngl", std::to_string(cfg.llm.gpu_layers), "-c", std::to_string(context),
        "--no-webui", "-np", "1", "--cache-ram", "0", "--reasoning-format", "none"};
    args.insert(args.end(), rest.begin(), rest.end());
    if (!transcript::trim_space(mmproj).empty()) {
        fs::path proj = config::join_root(root, mmproj);
        if (util::path_exists(proj)) {
            args.push_back("--mmproj");
            args.push_back(util::path_text(proj));
        }
    }
    return args;
}

Result<LlamaServer> start_server(const fs::path& root, const config::Config& cfg,
                                 const std::string& model, const std::string& mmproj,
                                 std::uint32_t context) {
    fs::path program = config::join_root(root, cfg.llm.server_bin);
    if (!util::path_exists(program)) {
        return fail(fmt::format(
            "llama-server not found at {}\nDownload the llama.cpp Windows build into tools/llama/",
            util::path_text(program)));
    }
    // The server would take a model path that names nothing for a model-hub
    // reference and fail to fetch it, and would start without a projector
    // and refuse every still: the user is told the file instead.
    if (auto missing = missing_model_file(root, model, false)) {
        return fail("model file missing: " + util::printable(util::path_text(*missing)));
    }
    if (auto missing = missing_model_file(root, mmproj, true)) {
        return fail("projector file missing: " + util::printable(util::path_text(*missing)));
    }
    if (g_live_servers.load() > 0) {
        return fail(fmt::format("a model server is already running on port {} - only one may run at a time",
                                cfg.llm.port));
    }
    fs::path cache = config::models_dir(cfg, root) / "gguf";
    if (auto made = util::create_dirs(cache); !made) return fail(std::move(made.error()));

    process::Launch launch;
    launch.program = util::path_text(program);
    launch.args = server_args(root, cfg, model, mmproj, context);
    launch.env = {{"LLAMA_CACHE", util::path_text(cache)}};
    // Its output goes to pipes the handle drains (see LlamaServer).
    launch.in = process::Stdio::Inherit;
    auto spawned = util::with_context(process::Child::spawn(launch),
                                      [&] { return "starting " + util::path_text(program); });
    if (!spawned) return fail(std::move(spawned.error()));

    // From here on every early return drops the handle, which kills the child.
    LlamaServer server(std::move(*spawned), model, cfg.llm.port);
    const std::uint16_t port = cfg.llm.port;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
        if (static_cast<std::uint64_t>(waited) >= cfg.llm.startup_timeout_secs) {
            return fail(fmt::format("llama-server did not become ready within {}s",
                                    cfg.llm.startup_timeout_secs));
        }
        if (!server.child->running()) {
            auto code = server.child->wait();
            if (code) {
                std::string said = fmt::format("llama-server exited during startup with {}",
                                               ffcmd::exit_status_text(*code));
                for (const std::string& line : server.last_output()) said += "\n    " + line;
                return fail(std::move(said));
            }
        }
        auto health = get_capped(port, "/health", kMaxHealthBytes);
        if (health && health->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Something else may already have held the port: our child then failed to
    // bind and the answers came from that server. Compare file names only.
    // An answer that cannot be read proves nothing either way.
    auto ours = model_file_key(model);
    if (!ours || !ours->ends_with(".gguf")) return server;
    auto props = get_capped(port, "/props", kMaxPropsBytes);
    auto parsed = util::parse_json(props ? props->body : std::string());
    const util::Json* path = parsed ? answer_member(&*parsed, "model_path") : nullptr;
    if (!path || !path->is_string()) return server;
    auto theirs = model_file_key(path->get_ref<const std::string&>());
    if (theirs && *theirs != *ours)
        return fail(fmt::format("another llama-server is already using port {} - close it and run again", port));
    return server;
}

std::uint32_t vision_context_size(const config::LlmCfg& llm) {
    double w = llm.vision_frame_width < 65 ? 64.0 : static_cast<double>(llm.vision_frame_width);
    double side = w * 0.03125;
    double t = side * side * 2.2 + 600.0 + 220.0;
    double b = std::ceil(t * 1.2 * 0.00390625) * 256.0;
    b = std::clamp(b, 0.0, 4294967295.0);
    auto needed = static_cast<std::uint32_t>(b);
    std::uint32_t configured = llm.vision_context != 0 ? llm.vision_context : llm.context;
    return std::max(configured, needed);
}

Result<LlamaServer> start_vision_server(const fs::path& root, const config::Config& cfg) {
    return start_server(root, cfg, cfg.llm.vision_model, cfg.llm.vision_mmproj,
                        vision_context_size(cfg.llm));
}

// ---------------------------------------------------------------------------
// Chat

const util::Json* answer_member(const util::Json* obj, const char* key) {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                          std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string request_body(const std::string& system, util::Json user, util::Json schema,
                         std::uint32_t max_tokens) {
    util::Json sys_msg = util::Json::object();
    sys_msg["role"] = "system";
    sys_msg["content"] = system;
    util::Json user_msg = util::Json::object();
    user_msg["role"] = "user";
    user_msg["content"] = std::move(user);

    util::Json json_schema = util::Json::object();
    json_schema["name"] = "result";
    json_schema["strict"] = true;
    json_schema["schema"] = std::move(schema);
    util::Json format = util::Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);

    util::Json body = util::Json::object();
    body["messages"] = util::Json::array({std::move(sys_msg), std::move(user_msg)});
    body["temperature"] = util::f32_value(0.1f);
    body["top_p"] = util::f32_value(0.9f);
    body["max_tokens"] = max_tokens;
    body["response_format"] = std::move(format);
    return util::json_text(body);
}

Result<util::Json> chat_json(const LlamaServer& server, const std::string& system, util::Json user,
                             util::Json schema, std::uint32_t max_tokens) {
    const std::string body = request_body(system, std::move(user), std::move(schema), max_tokens);
    const auto dump = process::env_var("MORVENCAL_LLM_DUMP");
    if (dump) dump_file(util::path_from_utf8(*dump + ".req.json"), body);

    httplib::Client cli("127.0.0.1", server.port);
    cli.set_read_timeout(kNoTimeoutSecs, 0);
    cli.set_write_timeout(kNoTimeoutSecs, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers.emplace("Content-Type", "application/json");
    req.body = body;
    std::string text;
    bool too_big = false;
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        if (text.size() + n > kMaxAnswerBytes) {
            too_big = true;
            return false;
        }
        text.append(data, n);
        return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    if (!cli.send(req, res, err)) {
        if (too_big) {
            return fail(AppError(fmt::format("the answer is larger than {} MiB; stopped reading",
                                             kMaxAnswerBytes >> 20))
                            .context("reading the LLM response"));
        }
        return fail(AppError::outside(fmt::format("HTTP request to 127.0.0.1:{} failed ({})",
                                                  server.port, httplib::to_string(err)))
                        .context("calling the local LLM"));
    }
    if (!util::is_valid_utf8(text)) {
        return fail(AppError::outside("stream did not contain valid UTF-8").context("reading the LLM response"));
    }
    if (dump) dump_file(util::path_from_utf8(*dump), text);

    if (res.status >= 400) {
        return fail(fmt::format("the local LLM answered {}: {}", res.status, ffcmd::tail_lines(text, 3)));
    }
    auto answer = util::parse_json(text);
    if (!answer) {
        return fail(std::move(answer.error())
                        .context(fmt::format("LLM returned non-JSON: {}", ffcmd::tail_lines(text, 3))));
    }
    const util::Json* choices = answer_member(&*answer, "choices");
    const util::Json* first = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    const util::Json* content = answer_member(answer_member(first, "message"), "content");
    if (!content || !content->is_string()) return fail("LLM response had no message content");

    const std::string& content_text = content->get_ref<const std::string&>();
    auto parsed = util::parse_json(content_text);
    if (!parsed) {
        const util::Json* f = answer_member(first, "finish_reason");
        const std::string finish = f && f->is_string() ? f->get<std::string>() : "?";
        return fail(std::move(parsed.error())
                        .context(fmt::format("LLM content was not valid JSON ({} chars, finish: {}): {}",
                                             char_count(content_text), finish,
                                             ffcmd::tail_lines(content_text, 3))));
    }
    return std::move(*parsed);
}

Result<util::Json> chat_with_images(const LlamaServer& server, const std::string& system,
                                    const std::string& prompt,
                                    const std::vector<std::string>& frames, util::Json schema,
                                    std::uint32_t max_tokens) {
    util::Json parts = util::Json::array();
    util::Json text_part = util::Json::object();
    text_part["type"] = "text";
    text_part["text"] = prompt;
    parts.push_back(std::move(text_part));
    for (const auto& frame : frames) {
        util::Json url = util::Json::object();
        url["url"] = "data:image/jpeg;base64," + base64_encode(frame);
        util::Json part = util::Json::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        parts.push_back(std::move(part));
    }
    return chat_json(server, system, std::move(parts), std::move(schema), max_tokens);
}

}  // namespace llm
