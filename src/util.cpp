// Errors, path and text helpers and whole-file reading and writing: the pieces
// every module leans on. The JSON store lives in util_json.cpp, clip naming in
// util_clips.cpp.
#include "util.h"

#include <atomic>
#include <chrono>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "subprocess.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------------------
// AppError

AppError AppError::outside(std::string text, std::vector<std::string> causes) {
    AppError e(std::move(text));
    for (auto& c : causes) e.chain_.push_back(std::move(c));
    return e;
}

AppError AppError::from_os(std::error_code ec) {
    std::string text = util::lossy_utf8(ec.message());
    return AppError(fmt::format("{} (os error {})", text, ec.value()));
}

AppError AppError::from_errno(int err) {
    return from_os(std::error_code(err, std::system_category()));
}

AppError&& AppError::context(std::string message) && {
    add_context(std::move(message));
    return std::move(*this);
}

AppError& AppError::add_context(std::string message) {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
}

const std::string& AppError::outermost() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string AppError::joined() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string AppError::report() const {
    std::string out = "Error: " + outermost();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain_.size() > 2;
        // Further lines of a cause line up under its first character.
        const std::string continuation = numbered ? std::string(7, ' ') : std::string(4, ' ');
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += '\n';
            out += numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
            const std::string& text = chain_[i];
            for (char c : text) {
                out += c;
                if (c == '\n') out += continuation;
            }
        }
    }
    out += '\n';
    return out;
}

namespace util {

// ---------------------------------------------------------------------------
// Text

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one. `bad` receives how many bytes form the maximal invalid
// prefix (at least 1), so each such prefix becomes one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        bad = k + 1;
    }
    return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_seq(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_seq(bytes, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view first_line(std::string_view text) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    text = text.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_decimal_number(std::string_view s) {
    const auto digits = [&](std::size_t& i) {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits(i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits(i);
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits(i) == 0) return false;
    }
    return i == s.size();
}

std::uint32_t code_point_at(std::string_view valid, std::size_t i, std::size_t& n) {
    std::size_t bad = 0;
    n = utf8_seq(valid, i, bad);
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[i + k]); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

std::string_view first_chars(std::string_view valid, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < valid.size() && chars < max_chars; ++chars) {
        std::size_t n = 1;
        code_point_at(valid, i, n);
        i += n;
    }
    return valid.substr(0, i);
}

bool is_console_control(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string printable(std::string_view text) {
    std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        std::size_t n = 1;
        const std::uint32_t cp = code_point_at(valid, i, n);
        // Controls are shown as escapes instead.
        if (!is_console_control(cp)) {
            out.append(valid, i, n);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{{{:x}}}", cp);
        }
        i += n;
    }
    return out;
}

std::string console_safe(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    // Code points, so a C1 control (two bytes in UTF-8) is seen as one.
    std::vector<std::pair<std::uint32_t, std::size_t>> cps;  // code point, byte offset
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t n = 1;
        cps.emplace_back(code_point_at(valid, i, n), i);
        i += n;
    }
    const auto bytes_of = [&](std::size_t k) {
        const std::size_t end = k + 1 < cps.size() ? cps[k + 1].second : valid.size();
        return std::string_view(valid).substr(cps[k].second, end - cps[k].second);
    };
    std::string out;
    out.reserve(valid.size());
    const std::size_t n = cps.size();
    // Skips a control string (OSC, DCS, SOS, PM, APC) up to its terminator:
    // BEL, ESC \ or ST; returns the index after it.
    const auto skip_string = [&](std::size_t k) {
        while (k < n) {
            const std::uint32_t c = cps[k].first;
            if (c == 0x07 || c == 0x9C) return k + 1;
            if (c == 0x1B && k + 1 < n && cps[k + 1].first == '\\') return k + 2;
            ++k;
        }
        return k;
    };
    // Skips the parameters, intermediates and final byte of a CSI sequence.
    const auto skip_csi = [&](std::size_t k) {
        while (k < n && cps[k].first >= 0x20 && cps[k].first <= 0x3F) ++k;
        return k < n && cps[k].first >= 0x40 && cps[k].first <= 0x7E ? k + 1 : k;
    };
    for (std::size_t k = 0; k < n;) {
        const std::uint32_t c = cps[k].first;
        if (c == '\t' || c == '\r') {
            out += static_cast<char>(c);
            ++k;
        } else if (c == 0x1B) {
            ++k;
            if (k >= n) break;
            const std::uint32_t next = cps[k].first;
            if (next == '[') {
                k = skip_csi(k + 1);
            } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
                k = skip_string(k + 1);
            } else {
                // nF sequences: intermediates, then one final character.
                while (k < n && cps[k].first >= 0x20 && cps[k].first <= 0x2F) ++k;
                if (k < n && cps[k].first >= 0x30 && cps[k].first <= 0x7E) ++k;
            }
        } else if (c == 0x9B) {
            k = skip_csi(k + 1);
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
            k = skip_string(k + 1);
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            ++k;
        } else {
            out += bytes_of(k);
            ++k;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Paths

#ifdef _WIN32
namespace {
std::string utf16_to_utf8_lossy(const std::wstring& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
            std::uint32_t lo = static_cast<std::uint16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
}  // namespace

std::string path_text(const fs::path& p) { return utf16_to_utf8_lossy(p.native()); }
#else
std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }
#endif

#ifdef _WIN32
std::string path_arg(const fs::path& p) { return path_text(p); }
#else
std::string path_arg(const fs::path& p) { return p.native(); }
#endif

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------------------
// Files

namespace {

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + std::strlen(mode));
    return ::_wfopen(path.c_str(), wmode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace

namespace {

AppError too_large(std::uint64_t size, std::uint64_t max_bytes) {
    return AppError(fmt::format("the file holds {} bytes, more than the limit of {} bytes", size, max_bytes));
}

}  // namespace

Result<std::string> read_bytes(const fs::path& path, std::uint64_t max_bytes) {
    std::string data;
    char buf[65536];
#ifdef _WIN32
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (!ec && st.type() == fs::file_type::directory) return fail(AppError::from_errno(EISDIR));
    if (!ec && st.type() != fs::file_type::regular) return fail("not a regular file");
    errno = 0;
    std::FILE* f = open_file(path, "rb");
    if (!f) return fail(AppError::from_errno(errno ? errno : EIO));
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, n);
        if (data.size() > max_bytes) {
            std::fclose(f);
            return fail(too_large(data.size(), max_bytes));
        }
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                int err = errno ? errno : EIO;
                std::fclose(f);
                return fail(AppError::from_errno(err));
            }
            break;
        }
    }
    std::fclose(f);
#else
    // Opened without waiting: a FIFO planted in place of a record would
    // otherwise block the run in open() until some writer appeared. Only a
    // regular file is read; a FIFO or a device is no record.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(AppError::from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(AppError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(AppError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return fail(too_large(size, max_bytes));
    data.reserve(static_cast<std::size_t>(size));
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::from_errno(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (data.size() > max_bytes) return fail(too_large(data.size(), max_bytes));
    }
#endif
    return data;
}

Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
    auto data = read_bytes(path, max_bytes);
    if (data && !is_valid_utf8(*data)) data = fail("stream did not contain valid UTF-8");
    return with_context(std::move(data), [&] { return "reading " + path_text(path); });
}

namespace {

std::string taken_name(const fs::path& path) {
    return fmt::format("{} is in the way of a temporary file and was not made by this run: it stays as it is - "
                       "move it away and run again",
                       printable(path_text(path)));
}

// The temporary files this process made for its children and copies to
// fill, by whole path: one found again at its name is this run's own.
struct Claims {
    std::mutex lock;
    std::set<fs::path> paths;
};

Claims& claims() {
    static Claims c;
    return c;
}

fs::path claim_key(const fs::path& path) {
    std::error_code ec;
    const fs::path whole = fs::absolute(path, ec);
    return (ec ? path : whole).lexically_normal();
}

bool claimed_here(const fs::path& path) {
    std::lock_guard guard(claims().lock);
    return claims().paths.contains(claim_key(path));
}

Status write_through_temp(const fs::path& path, std::string_view bytes) {
    // A name no other writer (another process on the same folder, or an
    // earlier write in this one) can be using at the same time. The process
    // id in it lets the clean-up after a killed run tell a dead writer's file
    // from a live one's (worklock::remove_leftover_parts).
    static std::atomic<unsigned> counter{0};
    // Anything already at the name is passed by: a link goes (the link
    // alone, never what it names) and the name is tried again; a file stays -
    // an earlier process of this id may have left it, or it is the user's -
    // and the next name is tried. A few tries on, the folder is plainly not
    // one temporary files can be made in.
    fs::path tmp = write_temp_path(path, process::current_pid(), counter.fetch_add(1));
    std::FILE* f = nullptr;
    for (int tries = 0; !f; ++tries) {
        errno = 0;
        f = open_new_file(tmp);
        const int err = errno ? errno : EIO;
        if (f) break;
        if (err != EEXIST) return fail(AppError::from_errno(err));
        if (tries == 16) return fail(taken_name(tmp));
        std::error_code ec;
        if (fs::symlink_status(tmp, ec).type() == fs::file_type::symlink) {
            fs::remove(tmp, ec);
            if (ec) return fail(AppError::from_os(ec).context("removing " + path_text(tmp)));
        } else {
            tmp = write_temp_path(path, process::current_pid(), counter.fetch_add(1));
        }
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
    int err = ok ? 0 : (errno ? errno : EIO);
#ifndef _WIN32
    // The rename below must never expose a file whose bytes are not on disk yet.
    if (ok && ::fsync(::fileno(f)) != 0) {
        ok = false;
        err = errno;
    }
#endif
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    std::error_code ec;
    if (!ok) {
        fs::remove(tmp, ec);
        return fail(AppError::from_errno(err));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(AppError::from_os(ec));
    }
    return {};
}

}  // namespace

fs::path write_temp_path(const fs::path& path, std::int64_t pid, unsigned count) {
    fs::path tmp = path;
    tmp.replace_filename(path_from_utf8(fmt::format(".{}.{}-{}.tmp", path_text(path.filename()), pid, count)));
    return tmp;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    return with_context(write_through_temp(path, bytes), [&] { return "writing " + path_text(path); });
}

Status write_file_atomic_bare(const fs::path& path, std::string_view bytes) { return write_through_temp(path, bytes); }

Status claim_temp_file(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::symlink || (type == fs::file_type::regular && claimed_here(path))) {
        fs::remove(path, ec);
        if (ec) return fail(AppError::from_os(ec).context("removing " + path_text(path)));
    }
    errno = 0;
    std::FILE* f = open_new_file(path);
    if (!f) {
        const int err = errno ? errno : EIO;
        if (err == EEXIST) return fail(taken_name(path));
        return fail(AppError::from_errno(err));
    }
    std::fclose(f);
    std::lock_guard guard(claims().lock);
    claims().paths.insert(claim_key(path));
    return {};
}

Status check_temp_name(const fs::path& path) {
    if (auto claimed = claim_temp_file(path); !claimed) return claimed;
    std::error_code ec;
    fs::remove(path, ec);
    return {};
}

Status make_new_file(const fs::path& target, const std::function<Status(const fs::path&)>& make) {
    const fs::path part = own_part_path(target);
    if (auto claimed = claim_temp_file(part); !claimed) return claimed;
    Status made = make(part);
    std::error_code ec;
    if (made) {
        // A rename replaces the entry at the name: a hard link there loses
        // this name, and the file it shares keeps every byte.
        fs::rename(part, target, ec);
        if (!ec) return {};
        made = fail(AppError::from_os(ec));
    }
    fs::remove(part, ec);
    return made;
}

Status copy_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(from, ec)) return fail(AppError::from_errno(EISDIR));
    errno = 0;
    std::FILE* in = open_file(from, "rb");
    if (!in) return fail(AppError::from_errno(errno ? errno : EIO));
    errno = 0;
    std::FILE* out = open_claimed_file(to);
    if (!out) {
        const int err = errno ? errno : EIO;
        std::fclose(in);
        return fail(AppError::from_errno(err));
    }
    int err = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        errno = 0;
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n < buf.size() && std::ferror(in)) {
            err = errno ? errno : EIO;
            break;
        }
        errno = 0;
        if (n > 0 && std::fwrite(buf.data(), 1, n, out) != n) {
            err = errno ? errno : EIO;
            break;
        }
        if (n < buf.size()) break;
    }
    std::fclose(in);
    errno = 0;
    if (!err && std::fflush(out) != 0) err = errno ? errno : EIO;
    errno = 0;
    if (std::fclose(out) != 0 && !err) err = errno ? errno : EIO;
    if (err) return fail(AppError::from_errno(err));
    return {};
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

std::optional<FileFacts> file_facts(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    const auto time = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const double secs = std::chrono::duration<double>(since).count();
    return FileFacts{size, secs > 0.0 ? secs : 0.0};
}

Status remove_special_file(const fs::path& path) {
    std::error_code ec;
    // The entry itself, never what a link names: a child told to write here
    // would write through the link into a file of the user's. A hard link is
    // a regular file that shares its bytes with another name, perhaps one
    // outside the project: the child would write into those bytes too.
    switch (fs::symlink_status(path, ec).type()) {
        case fs::file_type::symlink:
        case fs::file_type::fifo:
        case fs::file_type::socket:
        case fs::file_type::block:
        case fs::file_type::character:
            break;
        case fs::file_type::regular:
            if (fs::hard_link_count(path, ec) > 1 && !ec) break;
            return {};
        default:
            return {};
    }
    fs::remove(path, ec);
    if (ec) return fail(AppError::from_os(ec).context("removing " + path_text(path)));
    return {};
}

Status check_writable_folder(const fs::path& dir) {
#ifdef _WIN32
    // The read-only mark of a Windows folder does not stop files being made
    // in it, and the access rights are only known by trying.
    (void)dir;
    return {};
#else
    // The folders still to be made go in the nearest one that exists.
    fs::path at = dir;
    std::error_code ec;
    while (!at.empty() && !fs::exists(at, ec) && at.parent_path() != at) at = at.parent_path();
    if (at.empty()) at = ".";
    // A file on the way would only be met where the folders are made.
    if (!fs::is_directory(at, ec)) return fail(AppError::from_errno(ENOTDIR));
    if (::access(at.c_str(), W_OK) != 0) return fail(AppError::from_errno(errno));
    return {};
#endif
}

namespace {

// The first folder on the way to `dir` that is a link leading nowhere (a
// project moved to a disk that is not there): the system says only "File
// exists", naming neither the link nor where it leads.
std::optional<AppError> dangling_link_on(const fs::path& dir) {
    fs::path p;
    for (const auto& part : dir) {
        p /= part;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::symlink) continue;
        if (fs::status(p, ec).type() != fs::file_type::not_found) continue;
        const fs::path target = fs::read_symlink(p, ec);
        return AppError(fmt::format("{} is a link to {}, which does not exist", printable(path_text(p)),
                                    printable(path_text(target))));
    }
    return std::nullopt;
}

}  // namespace

AppError creating_dir_failed(const fs::path& dir, std::error_code ec) {
    AppError why = ec == std::errc::file_exists ? dangling_link_on(dir).value_or(AppError::from_os(ec))
                                                : AppError::from_os(ec);
    return std::move(why).context("creating directory " + path_text(dir));
}

Status create_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        // A racing creator or an existing folder is no failure.
        std::error_code ec2;
        if (fs::is_directory(dir, ec2)) return {};
        return fail(creating_dir_failed(dir, ec));
    }
    return {};
}

Status check_not_link(const fs::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::symlink) return {};
    return fail(printable(path_text(dir)) + " is a link: nothing is written or removed through it");
}

Status create_own_dir(const fs::path& dir) {
    if (auto st = check_not_link(dir); !st) return st;
    if (auto st = create_dirs(dir); !st) return st;
    return check_not_link(dir);
}

}  // namespace util
