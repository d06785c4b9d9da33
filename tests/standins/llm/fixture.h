// Test scaffolding around the llama-server stand-in: a project folder whose
// configuration points at the stand-in on a free loopback port, environment
// switches set for the duration of a test, and the stand-in's request log.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "support.h"
#include "util.h"

namespace llmtest {

// A port nobody listens on right now (the kernel's choice, released again).
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sets environment variables for one scope and restores what was there.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A project root with the stand-in as `llm.server_bin`, a text model file
// and short waits. Every stand-in switch is cleared so the caller's own
// environment cannot leak into a test.
struct Project {
    testsupport::TempDir dir{"llm"};
    config::Config cfg = config::default_config();
    ScopedEnv env;
    fs::path log = dir / "requests.log";

    Project() {
        cfg.llm.server_bin = util::path_text(testsupport::standins_dir() / "llama-server");
        cfg.llm.port = free_port();
        cfg.llm.startup_timeout_secs = 10;
        cfg.llm.model = "models/gguf/text-model.gguf";
        testsupport::write_file(dir / "models/gguf/text-model.gguf", "GGUF");
        for (const char* name : {"STANDIN_LLM_SCRIPT", "STANDIN_LLM_LOAD_SECS",
                                 "STANDIN_LLM_MODE", "STANDIN_LLM_EXIT_CODE", "STANDIN_LLM_PROPS_MODEL",
                                 "STANDIN_LLM_VISION_SCRIPT", "STANDIN_LLM_ANSWERS", "STANDIN_LLM_STDERR",
                                 "MORVENCAL_LLM_DUMP"}) {
            env.unset(name);
        }
        env.set("STANDIN_LLM_LOG", util::path_text(log));
    }
    const fs::path& root() const { return dir.path(); }

    // The replies the stand-in gives, one per chat request, in order.
    void script(const util::Json& replies) {
        fs::path p = dir / "script.json";
        testsupport::write_file(p, util::json_text(replies));
        env.set("STANDIN_LLM_SCRIPT", util::path_text(p));
    }

    // Every line the stand-in logged, parsed.
    std::vector<util::Json> entries() const {
        std::vector<util::Json> out;
        std::istringstream in(testsupport::read_file(log));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(util::Json::parse(line));
        }
        return out;
    }
    // Bodies of the chat requests that reached the stand-in, parsed.
    std::vector<util::Json> chat_bodies() const {
        std::vector<util::Json> out;
        for (const auto& e : entries()) {
            if (e.value("method", "") == "POST") out.push_back(util::Json::parse(e["body"].get<std::string>()));
        }
        return out;
    }
    std::int64_t server_pid() const {
        for (const auto& e : entries()) {
            if (e.contains("pid")) return e["pid"].get<std::int64_t>();
        }
        return -1;
    }
};

}  // namespace llmtest
