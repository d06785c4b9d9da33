// The platform-neutral part of the process layer: what a pipe does on top of
// its platform's read and close, and the Windows command-line quoting, kept
// here so it is tested on every platform.
#include "subprocess.h"

namespace process {

Pipe& Pipe::operator=(Pipe&& o) noexcept {
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

std::string Pipe::read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
        long got = read(buf, sizeof buf);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

void Pipe::read_lines(const std::function<void(std::string_view)>& handle) {
    auto emit = [&](std::string_view raw) {
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
        handle(util::lossy_utf8(raw));
    };
    std::string pending;
    char buf[8192];
    for (;;) {
        const long got = read(buf, sizeof buf);
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            emit(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);
    close();
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string cmd;
    if (program.find_first_of(" \t") == std::string_view::npos) {
        cmd += program;
    } else {
        cmd += '"';
        cmd += program;
        cmd += '"';
    }
    for (const auto& arg : args) {
        cmd += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            cmd += arg;
            continue;
        }
        cmd += '"';
        std::size_t slashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped;
            // elsewhere they stand as they are.
            cmd.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            cmd += c;
        }
        cmd.append(slashes * 2, '\\');  // the closing quote follows them
        cmd += '"';
    }
    return cmd;
}

}  // namespace process
