// Model-server lifecycle and chat client, driven against the llama-server
// stand-in started as a real child process on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "llm.h"
#include "standins/llm/fixture.h"

namespace {

using llmtest::Project;
using util::Json;

// Sending signal 0 only asks whether the pid exists, and ESRCH means it does not; a child that has
// exited but was not yet reaped still exists, so true also means it was reaped. A pid of zero or
// less, as server_pid gives when the child never logged, counts as not gone.
bool process_gone(std::int64_t pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// Text-only start: the configured model, an empty projector and the configured context size.
Result<llm::LlamaServer> start_text(const Project& p) {
    return llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "", p.cfg.llm.context);
}

// With STANDIN_LLM_LOAD_SECS at 1 the server keeps answering as loading for about a second; the
// 900 ms bound leaves room for timer slack. The inner block ends the handle's life before the last
// check.
TEST(ModelServer, WaitsThroughLoadingAndStartsWithTheExactCommandLine) {
    Project p;
    p.env.set("STANDIN_LLM_LOAD_SECS", "1");
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t pid = -1;
    {
        auto server = start_text(p);
        ASSERT_TRUE(server) << server.error().joined();
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        // The handle keeps the model text as given, while the command line below carries it joined
        // to the root.
        EXPECT_EQ(server->model, "models/gguf/text-model.gguf");
        EXPECT_EQ(server->port, p.cfg.llm.port);

        // The first entry is what the child recorded about itself (argv and environment); the
        // later entries are the HTTP requests it received, each with its path.
        auto entries = p.entries();
        ASSERT_FALSE(entries.empty());
        const std::string port = std::to_string(p.cfg.llm.port);
        // "-c 8192" is the configured context passed by start_text; the port is whatever free port
        // the project chose.
        std::vector<std::string> want = {
            "-m", util::path_text(config::join_root(p.root(), "models/gguf/text-model.gguf")),
            "--port", port, "--host", "127.0.0.1", "-ngl", "99", "-c", "8192", "--no-webui",
            "-np", "1", "--cache-ram", "0", "--reasoning-format", "none"};
        EXPECT_EQ(entries[0]["argv"].get<std::vector<std::string>>(), want);
        // The model cache folder given to the server is the root's models/gguf.
        EXPECT_EQ(entries[0]["LLAMA_CACHE"], util::path_text(p.root() / "models" / "gguf"));

        // Polled while loading, then the model check once it was ready.
        int health = 0;
        // Each matching entry adds a bool, that is 1, so this counts the /health polls.
        for (const auto& e : entries) health += e.value("path", "") == "/health";
        EXPECT_GE(health, 2);
        EXPECT_EQ(entries.back().value("path", ""), "/props");
        pid = p.server_pid();
        ASSERT_FALSE(process_gone(pid));
    }
    // Leaving the block destroyed the handle, which must stop and reap the child.
    EXPECT_TRUE(process_gone(pid)) << "server process outlived its handle";
}

// Each case sets the server's behaviour through the environment and a startup timeout in seconds,
// and gives the exact joined error. In the second case the non-blank lines are one, two, red
// three, four, five\tsix, the x line and @progress; the last five are kept, trimmed, with colour
// codes and the \r removed, the tab shown as backslash-t, the 400 x cut to 300, and each indented
// four spaces.
TEST(ModelServer, FailedStartsReportAndLeaveNoProcess) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::uint64_t timeout;
        std::string error;  // {port} is replaced
    };
    const std::vector<Case> cases = {
        {"exit", {{"STANDIN_LLM_MODE", "exit"}, {"STANDIN_LLM_EXIT_CODE", "3"}}, 10,
         "llama-server exited during startup with exit code: 3"},
        // Its last five lines that are not blank, without colours, each on a
        // line of its own under the message and cut to 300 characters.
        {"exit with its reason",
         {{"STANDIN_LLM_MODE", "exit"},
          {"STANDIN_LLM_EXIT_CODE", "127"},
          {"STANDIN_LLM_STDERR", "one\ntwo\n\n  \x1b[31mred three\x1b[0m  \nfour\r\nfive\tsix\n" +
                                     std::string(400, 'x') + "\n@progress 1.0000 last"}},
         10,
         "llama-server exited during startup with exit code: 127\n    red three\n    four\n    five\\tsix\n    " +
             std::string(300, 'x') + "\n    @progress 1.0000 last"},
        {"never ready", {{"STANDIN_LLM_MODE", "never_ready"}}, 1,
         "llama-server did not become ready within 1s"},
        {"zero timeout", {}, 0, "llama-server did not become ready within 0s"},
        {"other model", {{"STANDIN_LLM_PROPS_MODEL", "/srv/models/other-model.gguf"}}, 10,
         "another llama-server is already using port {port} - close it and run again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        for (const auto& [k, v] : c.env) p.env.set(k, v);
        // Zero is taken as a real limit, not as "no limit": the start fails at once.
        p.cfg.llm.startup_timeout_secs = c.timeout;
        auto server = start_text(p);
        ASSERT_FALSE(server);
        std::string want = c.error;
        // 6 is the length of "{port}"; the port is only known once the project has picked it.
        if (auto at = want.find("{port}"); at != std::string::npos) {
            want.replace(at, 6, std::to_string(p.cfg.llm.port));
        }
        EXPECT_EQ(server.error().joined(), want);
        // The child was started (it logged itself) and is gone again. With a
        // zero timeout it may not have logged yet, but it was still reaped.
        std::int64_t pid = p.server_pid();
        // Guarded because server_pid is -1 when the child never logged, and process_gone would
        // then report false.
        if (pid > 0) EXPECT_TRUE(process_gone(pid));
    }
}

TEST(ModelServer, ModelCheckComparesOnlyFileNamesAndIgnoresUnusableProps) {
    struct Case {
        const char* name;
        std::string model;  // relative to the root; created when it ends in .gguf
        std::vector<std::pair<std::string, std::string>> env;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"same name, other case and folder", "models/gguf/text-model.gguf",
         {{"STANDIN_LLM_PROPS_MODEL", "C:\\Llama\\Models\\TEXT-MODEL.GGUF"}}, true},
        {"props not JSON", "models/gguf/text-model.gguf", {{"STANDIN_LLM_MODE", "props_not_json"}}, true},
        {"no model_path", "models/gguf/text-model.gguf", {{"STANDIN_LLM_PROPS_MODEL", "-"}}, true},
        {"identifier is never compared", "someone/model-GGUF:Q4_K_M",
         {{"STANDIN_LLM_PROPS_MODEL", "/cache/other.gguf"}}, true},
        {"capital extension still compared", "models/gguf/Text-Model.GGUF",
         {{"STANDIN_LLM_PROPS_MODEL", "/cache/other.gguf"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        for (const auto& [k, v] : c.env) p.env.set(k, v);
        // Only the file test of the arguments is case-sensitive: the file is there.
        if (util::to_lower(c.model).ends_with(".gguf")) testsupport::write_file(p.dir / c.model, "GGUF");
        auto server = llm::start_server(p.root(), p.cfg, c.model, "", 4096);
        EXPECT_EQ(bool(server), c.ok) << (server ? "" : server.error().joined());
    }
}

// A model text that looks like a file (a ".gguf" name in any case, or a
// folder that is there) and a projector text that is not blank must name a
// file: otherwise the start stops before the server runs, naming the file.
// Other model texts go to the server as model-hub references.
TEST(ModelServer, PathsNamingNothingStopTheStartWithTheFile) {
    struct Case {
        const char* name;
        std::string model, mmproj;
        std::string error;  // "" when the server starts; {root} stands for the root
    };
    // A model counts as a file when it ends in .gguf in any case or sits in a folder that exists
    // (models/gguf does), and any non-blank projector must exist. Hub references and a projector
    // of only white space start normally.
    const std::vector<Case> cases = {
        {"missing model", "models/gguf/gone.gguf", "", "model file missing: {root}/models/gguf/gone.gguf"},
        {"capital ending", "models/gguf/GONE.GGUF", "", "model file missing: {root}/models/gguf/GONE.GGUF"},
        {"in a folder that is there", "models/gguf/Qwen3-4B", "", "model file missing: {root}/models/gguf/Qwen3-4B"},
        {"missing projector", "models/gguf/text-model.gguf", "models/gguf/mmproj-F16.gguf",
         "projector file missing: {root}/models/gguf/mmproj-F16.gguf"},
        {"projector without ending", "models/gguf/text-model.gguf", "mmproj", "projector file missing: {root}/mmproj"},
        {"model-hub reference", "someone/model-GGUF:Q4_K_M", "", ""},
        {"blank projector", "models/gguf/text-model.gguf", " \t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        auto server = llm::start_server(p.root(), p.cfg, c.model, c.mmproj, 4096);
        if (c.error.empty()) {
            EXPECT_TRUE(server) << server.error().joined();
            continue;
        }
        ASSERT_FALSE(server);
        std::string want = c.error;
        // Every failing case contains {root}; a case without it would make find return npos here.
        want.replace(want.find("{root}"), 6, util::path_text(p.root()));
        EXPECT_EQ(server.error().joined(), want);
        // -1 shows the child never logged itself, so the check ran before any process was started.
        EXPECT_EQ(p.server_pid(), -1) << "no server was started";
    }
}

// server_args only builds the argument list, without starting anything. Here "-m" with the
// root-joined path needs a case-sensitive .gguf ending and an existing file; anything else goes as
// "-hf" untouched. A projector is added as --mmproj only when its file exists, so a missing or
// blank one is left off.
TEST(ModelServer, ArgumentsForModelAndProjector) {
    testsupport::TempDir dir("llmargs");
    auto cfg = config::default_config();
    cfg.llm.port = 8123;
    testsupport::write_file(dir / "m/text.gguf", "x");
    testsupport::write_file(dir / "m/CAPS.GGUF", "x");
    testsupport::write_file(dir / "m/proj.gguf", "x");
    const std::string root_model = util::path_text(dir / "m/text.gguf");
    const std::string root_proj = util::path_text(dir / "m/proj.gguf");

    struct Case {
        std::string model, mmproj;
        std::vector<std::string> head, tail;
    };
    const std::vector<Case> cases = {
        {"m/text.gguf", "", {"-m", root_model}, {}},
        {"m/CAPS.GGUF", "", {"-hf", "m/CAPS.GGUF"}, {}},          // the file test is case-sensitive
        {"m/missing.gguf", "", {"-hf", "m/missing.gguf"}, {}},    // left for the server to resolve
        {"org/repo:Q4", "m/proj.gguf", {"-hf", "org/repo:Q4"}, {"--mmproj", root_proj}},
        {"m/text.gguf", "m/nothing.gguf", {"-m", root_model}, {}},  // missing projector left off
        {"m/text.gguf", "  \t", {"-m", root_model}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " / " + c.mmproj);
        // 3840 goes straight into "-c", and cfg.llm.port 8123 into "--port".
        auto args = llm::server_args(dir.path(), cfg, c.model, c.mmproj, 3840);
        std::vector<std::string> want = c.head;
        for (const char* a : {"--port", "8123", "--host", "127.0.0.1", "-ngl", "99", "-c", "3840", "--no-webui",
                              "-np", "1", "--cache-ram", "0", "--reasoning-format", "none"}) {
            want.push_back(a);
        }
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(args, want);
    }
}

// In these rows a width of 512 leaves a vision context of 3072 as it is, wider stills raise it
// (1024 gives 3840, 1280 gives 5376), a vision context of 0 falls back to the plain context, and a
// 512 context then comes back as 1024.
TEST(ModelServer, VisionContextCoversTheStills) {
    struct Case {
        std::uint32_t width, vision_context, context, want;
    };
    for (const auto& c : std::vector<Case>{{512, 3072, 8192, 3072},
                                           {1024, 3072, 8192, 3840},
                                           {1280, 3072, 8192, 5376},
                                           {0, 0, 512, 1024},
                                           {64, 0, 512, 1024},
                                           {512, 0, 8192, 8192}}) {
        config::LlmCfg l;
        l.vision_frame_width = c.width;
        l.vision_context = c.vision_context;
        l.context = c.context;
        EXPECT_EQ(llm::vision_context_size(l), c.want) << "width " << c.width;
    }
}

// The missing program is reported with its root-joined path and a download hint before anything
// else happens: the models folder is not created and the log file is never written.
TEST(ModelServer, MissingProgramCreatesAndStartsNothing) {
    Project p;
    p.cfg.llm.server_bin = "tools/llama/llama-server.exe";
    p.cfg.paths.models = "other-models";
    auto server = start_text(p);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().joined(),
              "llama-server not found at " +
                  util::path_text(config::join_root(p.root(), "tools/llama/llama-server.exe")) +
                  "\nDownload the llama.cpp Windows build into tools/llama/");
    EXPECT_FALSE(fs::exists(p.root() / "other-models"));
    EXPECT_FALSE(fs::exists(p.log));
}

// A second start while a handle is alive is refused, even for the same project and model.
TEST(ModelServer, OnlyOneServerAtATime) {
    Project p;
    auto first = start_text(p);
    ASSERT_TRUE(first) << first.error().joined();
    auto second = start_text(p);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().joined().find("already running"), std::string::npos);

    // Moving the handle keeps one owner; dropping it frees the slot.
    std::int64_t pid = first->child->pid();
    {
        llm::LlamaServer moved = std::move(*first);
        EXPECT_FALSE(first->child.has_value());
        EXPECT_FALSE(process_gone(pid));
    }
    EXPECT_TRUE(process_gone(pid));
    // Once the only handle is gone, a new start succeeds again.
    auto third = start_text(p);
    EXPECT_TRUE(third) << (third ? "" : third.error().joined());
}

// ---------------------------------------------------------------------------
// Chat

TEST(ChatClient, Base64IsStandardAndPadded) {
    // Lengths one to six cover both padding forms and none; the last input checks that bytes above
    // 0x7f encode as unsigned values, including the '/' character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xd8\xff\xfe", 4), "/9j//g=="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(llm::base64_encode(in), out);
}

// The body is the two-space pretty print of five members: system then user message, fixed
// temperature 0.1 and top_p 0.9, max_tokens from the argument, and the schema wrapped as a strict
// json_schema named "result". The user content is a JSON value, so its quotes and newline come out
// escaped.
TEST(ChatClient, RequestBodyIsThePrettyFiveMemberObject) {
    Json schema = Json::object();
    schema["type"] = "object";
    std::string body = llm::request_body("sys", Json("hi \"there\"\n"), schema, 64);
    EXPECT_EQ(body,
              "{\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"role\": \"system\",\n"
              "      \"content\": \"sys\"\n"
              "    },\n"
              "    {\n"
              "      \"role\": \"user\",\n"
              "      \"content\": \"hi \\\"there\\\"\\n\"\n"
              "    }\n"
              "  ],\n"
              "  \"temperature\": 0.1,\n"
              "  \"top_p\": 0.9,\n"
              "  \"max_tokens\": 64,\n"
              "  \"response_format\": {\n"
              "    \"type\": \"json_schema\",\n"
              "    \"json_schema\": {\n"
              "      \"name\": \"result\",\n"
              "      \"strict\": true,\n"
              "      \"schema\": {\n"
              "        \"type\": \"object\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(ChatClient, AnswersAndDumpsRequestAndResponse) {
    Project p;
    Json answer = Json::parse(R"({"edits": [{"i": 1, "w": "yaar", "why": "sounds alike"}]})");
    // Scripted replies are used one per chat call in order; content_json makes the server answer
    // that JSON as message content, and the empty second entry leaves the next reply unscripted.
    p.script(Json::array({Json{{"content_json", answer}}, Json::object()}));
    fs::path dump = p.dir / "dump" / "last";
    fs::create_directories(dump.parent_path());
    // With this set, the request body goes to the path plus ".req.json" and the raw response body
    // to the path itself.
    p.env.set("MORVENCAL_LLM_DUMP", util::path_text(dump));
    auto server = start_text(p);
    ASSERT_TRUE(server) << server.error().joined();

    Json schema = Json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    auto got = llm::chat_json(*server, "system text", Json("user text"), schema, 256);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(*got, answer);
    // The dumped request equals request_body byte for byte, so chat_json sends exactly that text.
    EXPECT_EQ(testsupport::read_file(util::path_from_utf8(util::path_text(dump) + ".req.json")),
              llm::request_body("system text", Json("user text"), schema, 256));
    auto raw = Json::parse(testsupport::read_file(dump));
    // The server sends the answer as a JSON string in message content; chat_json parses that
    // string into the returned value.
    EXPECT_EQ(Json::parse(raw["choices"][0]["message"]["content"].get<std::string>()), answer);

    // Without a script entry the stand-in answers a minimal instance of the schema.
    auto minimal = llm::chat_json(*server, "s", Json("u"), schema, 16);
    ASSERT_TRUE(minimal) << minimal.error().joined();
    // The only required property, n, is an integer, so the minimal instance is {"n":0}.
    EXPECT_EQ(*minimal, Json::parse(R"({"n":0})"));
}

TEST(ChatClient, ImagesFollowTheTextPartAsDataUrls) {
    Project p;
    testsupport::write_file(p.dir / "models/gguf/mmproj.gguf", "GGUF");
    auto server = llm::start_server(p.root(), p.cfg, p.cfg.llm.model, "models/gguf/mmproj.gguf", 4096);
    ASSERT_TRUE(server) << server.error().joined();
    Json schema = Json::parse(R"({"type":"object","properties":{},"required":[]})");
    // Three bytes encode to "/9j/" without padding, four bytes to eight characters ending in "==".
    std::vector<std::string> frames = {std::string("\xff\xd8\xff", 3), std::string("\xff\xd8\xff\xd9", 4)};
    auto with = llm::chat_with_images(*server, "sys", "look", frames, schema, 32);
    ASSERT_TRUE(with) << with.error().joined();
    auto without = llm::chat_with_images(*server, "sys", "look", {}, schema, 32);
    ASSERT_TRUE(without) << without.error().joined();

    // chat_bodies holds the parsed chat request bodies in the order received; messages[1] is the
    // user message.
    auto bodies = p.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    Json want = Json::parse(R"([
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/"}},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/2Q=="}}])");
    EXPECT_EQ(bodies[0]["messages"][1]["content"], want);
    // With no frames the content is still an array, holding only the text part.
    EXPECT_EQ(bodies[1]["messages"][1]["content"], Json::parse(R"([{"type": "text", "text": "look"}])"));
}

// The stand-in refuses images as the real server does without a projector,
// so a test whose stills reach a text server fails loudly.
TEST(ChatClient, ImagesNeedAServerStartedWithItsProjector) {
    Project p;
    auto server = start_text(p);
    ASSERT_TRUE(server) << server.error().joined();
    Json schema = Json::parse(R"({"type":"object"})");
    auto got = llm::chat_with_images(*server, "sys", "look", {std::string("\xff\xd8\xff", 3)}, schema, 32);
    ASSERT_FALSE(got);
    // The HTTP status and the server's complaint about the missing mmproj are both carried in the
    // error text.
    EXPECT_NE(got.error().joined().find("the local LLM answered 400: "), std::string::npos) << got.error().joined();
    EXPECT_NE(got.error().joined().find("mmproj"), std::string::npos) << got.error().joined();
}

// All replies are scripted up front on one server and used in case order, so the loop below must
// call chat_json exactly once per case; an ASSERT failure ends the whole test. chain lists the
// error outermost first, and "*" accepts any text at that level. Worked counts: the cut-off
// content is 28 characters, the trailing-text content 27, and the Hindi word 6 code points, not
// its bytes.
TEST(ChatClient, EachFailureHasItsOwnMessage) {
    struct Case {
        const char* name;
        Json reply;
        std::vector<std::string> chain;  // empty: the call succeeds
    };
    const std::vector<Case> cases = {
        {"http 500", Json{{"fail", "http500"}}, {"the local LLM answered 500: line three\nline four\nline five"}},
        {"body not JSON", Json{{"fail", "non_json"}}, {"LLM returned non-JSON: <html>\nproxy error\n</html>", "*"}},
        {"empty choices", Json{{"fail", "empty_choices"}}, {"LLM response had no message content"}},
        {"choice without message", Json{{"fail", "no_message"}}, {"LLM response had no message content"}},
        {"content not a string", Json{{"fail", "wrong_types"}}, {"LLM response had no message content"}},
        {"cut off by the token limit", Json{{"fail", "truncated"}},
         {"LLM content was not valid JSON (28 chars, finish: length): {\"edits\": [{\"i\": 1, \"w\": \"ya", "*"}},
        {"text after the JSON", Json{{"content", "{}\nsure!\nanything else?\nbye"}},
         {"LLM content was not valid JSON (27 chars, finish: stop): sure!\nanything else?\nbye", "*"}},
        {"trailing white space is fine", Json{{"content", "{} \n\t"}}, {}},
        {"characters, not bytes", Json{{"content", "नमस्ते"}},
         {"LLM content was not valid JSON (6 chars, finish: stop): नमस्ते", "*"}},
        {"no finish reason", Json{{"content", "nope"}, {"finish_reason", nullptr}},
         {"LLM content was not valid JSON (4 chars, finish: ?): nope", "*"}},
        {"body not UTF-8", Json{{"fail", "not_utf8"}}, {"reading the LLM response", "*"}},
        {"endless answer", Json{{"fail", "endless"}},
         {"reading the LLM response", "the answer is larger than 64 MiB; stopped reading"}},
    };
    Project p;
    Json replies = Json::array();
    for (const auto& c : cases) replies.push_back(c.reply);
    p.script(replies);
    fs::path dump = p.dir / "dump";
    p.env.set("MORVENCAL_LLM_DUMP", util::path_text(dump));
    auto server = start_text(p);
    ASSERT_TRUE(server) << server.error().joined();
    Json schema = Json::parse(R"({"type":"object"})");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = llm::chat_json(*server, "s", Json("u"), schema, 16);
        if (c.chain.empty()) {
            EXPECT_TRUE(got) << got.error().joined();
            continue;
        }
        ASSERT_FALSE(got);
        const auto& chain = got.error().chain();
        // The chain length must match too, so an extra or missing cause fails even where every
        // level is "*".
        ASSERT_EQ(chain.size(), c.chain.size()) << got.error().joined();
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (c.chain[i] != "*") EXPECT_EQ(chain[i], c.chain[i]);
        }
        // The dump is rewritten on each call, so right after the 500 call it holds that answer's
        // full body, all five lines, not only the three in the message.
        if (std::string(c.name) == "http 500") {
            // The failed answer is dumped too, whole.
            EXPECT_EQ(testsupport::read_file(dump), "line one\nline two\nline three\nline four\nline five\n");
        }
    }
}

TEST(ChatClient, NoServerIsACallFailureAndOnlyTheRequestIsDumped) {
    Project p;
    fs::path dump = p.dir / "dump";
    p.env.set("MORVENCAL_LLM_DUMP", util::path_text(dump));
    auto server = start_text(p);
    ASSERT_TRUE(server) << server.error().joined();
    // Killing and waiting leaves the port with no listener, while the handle still looks valid to
    // chat_json.
    server->child->kill();
    (void)server->child->wait();

    auto got = llm::chat_json(*server, "s", Json("u"), Json::object(), 16);
    ASSERT_FALSE(got);
    // The connection failure is wrapped under "calling the local LLM", with at least one cause
    // beneath it.
    EXPECT_EQ(got.error().outermost(), "calling the local LLM");
    EXPECT_GE(got.error().chain().size(), 2u);
    // The request is dumped before sending, to the dump path plus ".req.json"; with no answer, the
    // response dump is never created.
    EXPECT_TRUE(fs::exists(p.dir / "dump.req.json"));
    EXPECT_FALSE(fs::exists(dump));
}

}  // namespace
