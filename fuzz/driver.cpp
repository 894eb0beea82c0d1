// A self-contained fuzz driver for the targets of this folder: it feeds
// LLVMFuzzerTestOneInput with seeded random inputs for a number of runs or seconds, or with the
// contents of the files named on the command line. An input is fully determined by the seed
// and its run number, so any failure can be replayed. On a crash, a sanitizer report, a failed
// check (abort) or an input that runs past the time limit, the input is written to
// crash-<target>-<seed>-<run> and the replay command is printed.
//
// Usage: fuzz_<target> [--runs N] [--seconds S] [--seed S] [--first-run N] [--max-len N]
//                      [--timeout S] [FILE...]

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Sanitizer settings of the fuzz binaries: a report aborts, so the SIGABRT handler below saves
// the input whichever runtime made the report.
extern "C" const char* __asan_default_options() {
    return "abort_on_error=1:allocator_may_return_null=1";
}
extern "C" const char* __ubsan_default_options() {
    return "abort_on_error=1:print_stacktrace=1";
}

namespace {

// What the failure handlers need, kept in plain storage: they run in a signal handler or in
// the sanitizer's dying moments, where only async-signal-safe calls are allowed.
const char* g_target = "fuzz";
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
std::uint64_t g_seed = 0;
std::uint64_t g_run = 0;
bool g_from_file = false;
char g_crash_path[256];
char g_message[512];

void write_str(const char* s) {
    ssize_t ignored = write(2, s, std::strlen(s));
    (void)ignored;
}

void save_input() {
    int fd = open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < g_input_size) {
            const ssize_t n = write(fd, g_input + done, g_input_size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    write_str(g_message);
}

void on_signal(int sig) {
    if (sig == SIGALRM)
        write_str("\nfailure: the input ran past the time limit (hang)\n");
    if (g_input != nullptr)
        save_input();
    g_input = nullptr;
    const int final_sig = sig == SIGALRM ? SIGABRT : sig;
    std::signal(final_sig, SIG_DFL);
    std::raise(final_sig);
}

void prepare_failure_note(const char* source) {
    std::snprintf(g_crash_path,
                  sizeof g_crash_path,
                  "crash-%s-%llu-%llu",
                  g_target,
                  static_cast<unsigned long long>(g_seed),
                  static_cast<unsigned long long>(g_run));
    if (g_from_file)
        std::snprintf(g_message,
                      sizeof g_message,
                      "\nfailing input: %s (copied to %s)\n",
                      source,
                      g_crash_path);
    else
        std::snprintf(g_message,
                      sizeof g_message,
                      "\nfailing input written to %s; replay with: %s --seed %llu "
                      "--first-run %llu --runs 1\n",
                      g_crash_path,
                      source,
                      static_cast<unsigned long long>(g_seed),
                      static_cast<unsigned long long>(g_run));
}

/// Input number `run` of the random series of `seed`.
std::vector<std::uint8_t> random_input(std::uint64_t seed, std::uint64_t run, std::size_t max_len) {
    std::uint64_t state = seed * 0x2545f4914f6cdd1dULL ^ run * 0x9e3779b97f4a7c15ULL;
    const std::size_t len =
        static_cast<std::size_t>(tarvix::fuzz::next_random(state) % (max_len + 1));
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; i += 8) {
        const std::uint64_t r = tarvix::fuzz::next_random(state);
        for (std::size_t k = 0; k < 8 && i + k < len; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    return bytes;
}

void run_one(const std::vector<std::uint8_t>& bytes, unsigned timeout) {
    g_input = bytes.data();
    g_input_size = bytes.size();
    alarm(timeout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    alarm(0);
    g_input = nullptr;
}

std::uint64_t number_arg(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
    }
    return std::strtoull(argv[++i], nullptr, 10);
}

} // namespace

int main(int argc, char** argv) {
    const char* name = std::strrchr(argv[0], '/');
    g_target = name ? name + 1 : argv[0];
    std::uint64_t runs = 0;
    std::uint64_t seconds = 0;
    std::uint64_t first_run = 0;
    std::size_t max_len = 4096;
    unsigned timeout = 20;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs")
            runs = number_arg(argc, argv, i);
        else if (a == "--seconds")
            seconds = number_arg(argc, argv, i);
        else if (a == "--seed")
            g_seed = number_arg(argc, argv, i);
        else if (a == "--first-run")
            first_run = number_arg(argc, argv, i);
        else if (a == "--max-len")
            max_len = static_cast<std::size_t>(number_arg(argc, argv, i));
        else if (a == "--timeout")
            timeout = static_cast<unsigned>(number_arg(argc, argv, i));
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        } else
            files.push_back(a);
    }
    if (runs == 0 && seconds == 0 && files.empty())
        runs = 10000;

    std::signal(SIGABRT, on_signal);
    std::signal(SIGALRM, on_signal);
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer its own handlers report these, then abort.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(sig, on_signal);
#endif

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    g_from_file = true;
    for (const std::string& path : files) {
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                              std::istreambuf_iterator<char>());
        g_run = done;
        prepare_failure_note(path.c_str());
        run_one(bytes, timeout);
        ++done;
    }
    g_from_file = false;
    for (std::uint64_t run = first_run;; ++run) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (runs != 0 && run - first_run >= runs)
            break;
        if (seconds != 0 && elapsed >= static_cast<double>(seconds))
            break;
        if (runs == 0 && seconds == 0)
            break;
        g_run = run;
        prepare_failure_note(argv[0]);
        run_one(random_input(g_seed, run, max_len), timeout);
        ++done;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %llu executions in %.1f s (seed %llu), no failure\n",
                g_target,
                static_cast<unsigned long long>(done),
                elapsed,
                static_cast<unsigned long long>(g_seed));
    return 0;
}
