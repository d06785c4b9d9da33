// Windows branch of the process layer: CreateProcessW with a command line
// quoted for the C runtime's splitter, PATH searched by hand (CreateProcessW
// would try the current folder first), no console window flashing up when we
// have none, and exactly the child's own handles inherited.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <thread>

#include "subprocess.h"

namespace process {

namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

AppError last_error(DWORD code = GetLastError()) {
    return AppError::from_os(std::error_code(static_cast<int>(code), std::system_category()));
}

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Strict conversion: unpaired surrogates give nothing.
std::optional<std::string> narrow(std::wstring_view w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    }
    return true;
}

std::optional<std::wstring> parent_env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring out(n, L'\0');
    n = GetEnvironmentVariableW(name, out.data(), n);
    out.resize(n);
    return out;
}

bool has_extension(const std::wstring& name) {
    auto slash = name.find_last_of(L"\\/");
    auto dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool is_file(const std::wstring& p) {
    DWORD attrs = GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
    std::vector<std::wstring> out;
    std::size_t start = 0;
    for (;;) {
        auto end = s.find(sep, start);
        std::wstring part = s.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        part.erase(std::remove(part.begin(), part.end(), L'"'), part.end());
        if (!part.empty()) out.push_back(part);
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return out;
}

std::optional<std::wstring> try_extensions(const std::wstring& base, const std::vector<std::wstring>& exts) {
    if (has_extension(base) && is_file(base)) return base;
    for (const auto& ext : exts) {
        std::wstring candidate = base + ext;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::wstring> search_path(const std::wstring& name, const std::optional<std::wstring>& path_var) {
    if (name.empty()) return std::nullopt;
    std::vector<std::wstring> exts = split(parent_env(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"), L';');
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return try_extensions(name, exts);
    if (!path_var) return std::nullopt;
    for (auto dir : split(*path_var, L';')) {
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto found = try_extensions(dir + name, exts)) return found;
    }
    return std::nullopt;
}

bool is_batch(const std::wstring& path) {
    auto dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos) return false;
    std::wstring_view ext = std::wstring_view(path).substr(dot);
    return iequal(ext, L".bat") || iequal(ext, L".cmd");
}

// Entries "KEY=value" of our environment with the launch's entries replacing
// (names compare without case, as Windows does) or added.
std::vector<std::wstring> build_env(const Launch& launch) {
    std::vector<std::wstring> out;
    std::vector<std::pair<std::wstring, std::wstring>> extra;
    for (const auto& [k, v] : launch.env) extra.emplace_back(widen(k), widen(v));
    if (LPWCH block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring_view entry(p);
            // Entries such as "=C:=C:\\dir" start with '='; their name runs to the next one.
            std::size_t eq = entry.find(L'=', 1);
            std::wstring_view key = entry.substr(0, eq);
            bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return iequal(kv.first, key); });
            if (!replaced) out.emplace_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : extra) out.push_back(k + L"=" + v);
    std::sort(out.begin(), out.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    return out;
}

std::optional<std::wstring> env_value(const std::vector<std::wstring>& env, std::wstring_view key) {
    for (const auto& e : env) {
        if (e.size() > key.size() && e[key.size()] == L'=' && iequal(std::wstring_view(e).substr(0, key.size()), key))
            return e.substr(key.size() + 1);
    }
    return std::nullopt;
}

struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE v) : h(v) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// The one job object of the program. Its handle is never closed by us: the
// system closes it when the program ends in any way (a crash and
// TerminateProcess included), and the kill-on-close limit then ends every
// process still in the job. Null when it could not be made.
HANDLE child_job() {
    static const HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) return HANDLE{nullptr};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(h);
            return HANDLE{nullptr};
        }
        return h;
    }();
    return job;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipe

long Pipe::read(char* buf, std::size_t n) {
    if (h_ == -1) return -1;
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(as_handle(h_), buf, want, &got, nullptr)) {
        // The writer closing its end is the pipe's end of stream.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
}

bool Pipe::write(std::string_view bytes) {
    if (h_ == -1) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (!WriteFile(as_handle(h_), bytes.data() + done, chunk, &put, nullptr)) return false;
        done += put;
    }
    return true;
}

void Pipe::close() {
    if (h_ != -1) {
        CloseHandle(as_handle(h_));
        h_ = -1;
    }
}

// ---------------------------------------------------------------------------
// Child

struct Child::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    bool reaped = false;
    std::uint32_t code = 0;
    ~Impl() {
        if (process) CloseHandle(process);
    }
};

Child::Child(Child&& o) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (impl_ && !impl_->reaped) {
            kill();
            (void)wait();
        }
        impl_ = std::move(o.impl_);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() {
    if (impl_ && !impl_->reaped) {
        kill();
        (void)wait();
    }
}

namespace {

// The child's three standard handles (inheritable) and, for piped streams,
// the parent's ends (not inheritable).
Status make_std_handles(const Stdio (&modes)[3], OwnedHandle (&child_ends)[3], OwnedHandle (&parent_ends)[3]) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            HANDLE read_end = nullptr, write_end = nullptr;
            if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(last_error());
            OwnedHandle r(read_end), w(write_end);
            // Only the child's end may be inherited.
            OwnedHandle& parent = i == 0 ? w : r;
            OwnedHandle& child = i == 0 ? r : w;
            SetHandleInformation(parent.h, HANDLE_FLAG_INHERIT, 0);
            parent_ends[i].h = parent.release();
            child_ends[i].h = child.release();
        } else if (modes[i] == Stdio::Null) {
            HANDLE nul = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
            if (nul == INVALID_HANDLE_VALUE) return fail(last_error());
            child_ends[i].h = nul;
        } else {
            HANDLE mine = GetStdHandle(std_ids[i]);
            HANDLE copy = nullptr;
            if (mine && mine != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS)) {
                child_ends[i].h = copy;
            } else {
                // No stream of our own to pass on: the null device stands in.
                HANDLE nul = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
                if (nul == INVALID_HANDLE_VALUE) return fail(last_error());
                child_ends[i].h = nul;
            }
        }
    }
    return {};
}

}  // namespace

Result<Child> Child::spawn(const Launch& launch) {
    std::vector<std::wstring> env = build_env(launch);
    std::wstring program = widen(launch.program);
    auto exe = search_path(program, env_value(env, L"PATH"));
    if (!exe) return fail("program not found");

    // cmd.exe re-parses a batch file's arguments by its own rules, which no
    // quoting for the C runtime can make safe for text from outside.
    if (is_batch(*exe)) {
        for (const auto& a : launch.args) {
            if (a.find_first_of("%!^&|<>()\"\r\n") != std::string::npos)
                return fail("refusing to pass special characters to a batch file");
        }
    }

    OwnedHandle child_ends[3];
    OwnedHandle parent_ends[3];
    const Stdio modes[3] = {launch.in, launch.out, launch.err};
    if (auto st = make_std_handles(modes, child_ends, parent_ends); !st) return tl::unexpected(std::move(st.error()));

    // The explicit handle list keeps other inheritable handles (another
    // child's pipe ends, made at the same moment on another thread) out.
    HANDLE handle_list[3] = {child_ends[0].h, child_ends[1].h, child_ends[2].h};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(last_error());
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list, sizeof handle_list,
                                   nullptr, nullptr))
        return fail(last_error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_ends[0].h;
    si.StartupInfo.hStdOutput = child_ends[1].h;
    si.StartupInfo.hStdError = child_ends[2].h;
    si.lpAttributeList = attrs;

    std::wstring cmd = widen(windows_command_line(launch.program, launch.args));

    std::wstring env_block;
    for (const auto& e : env) {
        env_block += e;
        env_block += L'\0';
    }
    env_block += L'\0';

    // Started suspended so it joins the job before it can start children of
    // its own, which then belong to the job too.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    // Without a console of our own (started by the desktop app), each console
    // child would otherwise open a window of its own.
    if (!has_console()) flags |= kCreateNoWindow;

    std::wstring cwd;
    if (launch.cwd) cwd = launch.cwd->wstring();
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env_block.data(),
                             launch.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
    if (!ok) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            // A missing working folder is reported as such, not as a missing program.
            if (launch.cwd && GetFileAttributesW(cwd.c_str()) == INVALID_FILE_ATTRIBUTES) return fail(last_error(err));
            return fail("program not found");
        }
        return fail(last_error(err));
    }
    // Without a job (none could be made, or ours forbids nesting) the child
    // still runs; it only loses the guarantee of dying with the program.
    if (HANDLE job = child_job()) (void)AssignProcessToJobObject(job, pi.hProcess);
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
        const DWORD err = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return fail(last_error(err));
    }
    CloseHandle(pi.hThread);

    Child child;
    child.impl_ = std::make_unique<Impl>();
    child.impl_->process = pi.hProcess;
    child.impl_->pid = pi.dwProcessId;
    if (parent_ends[0].h) child.in_ = Pipe(as_int(parent_ends[0].release()));
    if (parent_ends[1].h) child.out_ = Pipe(as_int(parent_ends[1].release()));
    if (parent_ends[2].h) child.err_ = Pipe(as_int(parent_ends[2].release()));
    return child;
}

std::int64_t Child::pid() const { return impl_ ? static_cast<std::int64_t>(impl_->pid) : -1; }

bool Child::running() {
    if (!impl_ || impl_->reaped) return false;
    if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT) return true;
    (void)wait();
    return false;
}

Result<std::uint32_t> Child::wait() {
    if (!impl_) return fail("no child process");
    if (impl_->reaped) return impl_->code;
    if (WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0) return fail(last_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process, &code)) return fail(last_error());
    impl_->reaped = true;
    impl_->code = code;
    return impl_->code;
}

void Child::kill() {
    if (impl_ && !impl_->reaped) TerminateProcess(impl_->process, 1);
}

// ---------------------------------------------------------------------------
// Running to the end

Result<Captured> run_capture(Launch launch, std::optional<std::string> input) {
    launch.out = Stdio::Pipe;
    launch.err = Stdio::Pipe;
    if (input) launch.in = Stdio::Pipe;
    auto spawned = Child::spawn(launch);
    if (!spawned) return tl::unexpected<AppError>(std::move(spawned.error()));
    Child& child = *spawned;

    // Anonymous pipes have no readiness polling here: stderr and stdin get a
    // thread each while this one reads stdout.
    Captured cap;
    std::thread err_reader([&] { cap.err = child.stderr_pipe().read_all(); });
    std::thread feeder;
    if (input) {
        feeder = std::thread([&] {
            child.stdin_pipe().write(*input);
            child.stdin_pipe().close();
        });
    }
    cap.out = child.stdout_pipe().read_all();
    err_reader.join();
    if (feeder.joinable()) feeder.join();
    auto code = child.wait();
    if (!code) return tl::unexpected<AppError>(std::move(code.error()));
    cap.code = *code;
    return cap;
}

std::optional<fs::path> find_program(const std::string& name) {
    auto found = search_path(widen(name), parent_env(L"PATH"));
    if (!found) return std::nullopt;
    return fs::path(*found);
}

std::vector<std::string> command_line_args(int argc, char** argv) {
    if (GetConsoleWindow() != nullptr) SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
        return args;
    }
    for (int i = 0; i < count; ++i) args.push_back(util::path_text(fs::path(std::wstring(wide[i]))));
    LocalFree(wide);
    return args;
}

void binary_std_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool has_console() { return GetConsoleWindow() != nullptr; }

void stop_children_on_interrupt() {}

std::int64_t current_pid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool is_running(std::int64_t pid) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Only "no such process" means gone; a refused query (another user's
    // process, a protected one) still names a live process.
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    // STILL_ACTIVE may also be a real exit code: then it is taken as running.
    const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return !ended;
}

std::optional<std::string> env_var(const char* name) {
    auto value = parent_env(widen(name).c_str());
    if (!value) return std::nullopt;
    return narrow(*value);
}

bool write_stream(std::FILE* stream, std::string_view bytes) {
    _lock_file(stream);
    std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), stream);
    bool ok = put == bytes.size();
    if (std::fflush(stream) != 0) ok = false;
    if (!ok) std::clearerr(stream);
    _unlock_file(stream);
    return ok;
}

}  // namespace process
