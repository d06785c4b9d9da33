// The local model server: starting llama-server as a child process, waiting
// until it answers, checking it serves our model, and the schema-constrained
// chat client every language-model pass talks to it through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "subprocess.h"
#include "util.h"

namespace llm {

// Handle of one started server. Moved, never copied; dropping it kills the
// process and waits for it, so no server outlives its owner. The handle
// drains the child's output pipes for as long as it lives and keeps their
// last lines.
class LlamaServer {
public:
    LlamaServer(process::Child child, std::string model, std::uint16_t port);
    LlamaServer(LlamaServer&& o) noexcept;
    LlamaServer& operator=(LlamaServer&& o) noexcept;
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;
    ~LlamaServer();

    std::optional<process::Child> child;
    std::string model;  // as the caller passed it, not the resolved path
    std::uint16_t port = 0;

    // The last lines the server wrote (standard output and error together,
    // at most kOutputTailLines, blank ones left out), as it wrote them. Once
    // the child has exited, waits until its pipes are read to the end.
    std::vector<std::string> last_output();

private:
    struct Output;
    void stop();
    void join_readers();
    std::unique_ptr<Output> output_;
};

// How many of the server's last lines a start that failed shows.
inline constexpr std::size_t kOutputTailLines = 5;

// A model or projector text that names a file where nothing is: the path it
// names (joined to the root), else nothing. A projector text names a file
// whenever it is not blank; a model text when it ends in ".gguf" (in any
// case) or its folder part is a folder that exists. Any other model text
// ("org/repo:Q4_K_M") is a model-hub reference the server resolves itself.
std::optional<fs::path> missing_model_file(const fs::path& root, std::string_view text, bool projector);

// Starts llama-server with `model` (a GGUF path under the root, or an
// identifier the server resolves), an optional projector and the context size,
// and blocks until it is ready. Every failure after the spawn kills and waits
// for the child before returning. Refuses while another handle is alive: all
// servers share `llm.port`, so a second one could only talk to the first.
Result<LlamaServer> start_server(const fs::path& root, const config::Config& cfg,
                                 const std::string& model, const std::string& mmproj,
                                 std::uint32_t context);

// The vision model with its projector and a context big enough for its stills.
Result<LlamaServer> start_vision_server(const fs::path& root, const config::Config& cfg);

// Context size the vision server needs: the configured one (vision_context, or
// context when that is 0), raised to what stills of vision_frame_width take.
std::uint32_t vision_context_size(const config::LlmCfg& llm);

// The server's argument list for a start (without the program itself).
std::vector<std::string> server_args(const fs::path& root, const config::Config& cfg,
                                     const std::string& model, const std::string& mmproj,
                                     std::uint32_t context);

// Last path component of a model text, lower-cased; nullopt when there is none.
// Both separators count: the server may report a Windows path.
std::optional<std::string> model_file_key(std::string_view model_text);

// One schema-constrained chat request; returns the JSON the model wrote.
Result<util::Json> chat_json(const LlamaServer& server, const std::string& system, util::Json user,
                             util::Json schema, std::uint32_t max_tokens);

// The same with JPEG stills after the prompt, as base64 data URLs.
Result<util::Json> chat_with_images(const LlamaServer& server, const std::string& system,
                                    const std::string& prompt,
                                    const std::vector<std::string>& frames, util::Json schema,
                                    std::uint32_t max_tokens);

// The exact request body text chat_json sends (and dumps).
std::string request_body(const std::string& system, util::Json user, util::Json schema,
                         std::uint32_t max_tokens);

// The member `key` of an object in an answer; nothing when `obj` is missing,
// is not an object or lacks the key. Answers come from outside and may have
// any shape, so this never throws.
const util::Json* answer_member(const util::Json* obj, const char* key);

// Standard base64 (A-Z a-z 0-9 + /), padded with '='.
std::string base64_encode(std::string_view bytes);

// The largest answer body read from the server; more is refused rather than
// letting a runaway server exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

}  // namespace llm
