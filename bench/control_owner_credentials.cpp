// What one login and one authorised request cost: a password check (PBKDF2 at the
// standard count), a session check (one owner-file read and one HMAC) and the
// file read alone, for reference.
#include "control/owner_credentials.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvik::control::OwnerCredentials;

struct Fixture {
    // The process id in the folder name keeps two runs at the same time from sharing or deleting
    // each other's owner file.
    fs::path dir = fs::temp_directory_path() / ("orvik-bench-owner-" + std::to_string(::getpid()));
    // Must stay declared after dir, since members are initialised in declaration order and this
    // path is built from it.
    OwnerCredentials creds{nullptr, dir / "admin.json"};
    std::string token;
    Fixture() {
        fs::create_directories(dir);
        creds.set_password("owner", "benchmark-password");
        token = creds.issue_session();
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which would end the
        // program from inside a destructor.
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and shared by the benchmarks here. Each calls it before its timed
    // loop, so setting the password is not part of a figure.
    static Fixture f;
    return f;
}

void BM_VerifyPassword(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.creds.verify_password("owner", "benchmark-password"));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPasswordWrongUser(benchmark::State& state) {
    auto& f = fixture();
    // Only the user name differs from BM_VerifyPassword, so the two figures can be compared
    // directly.
    for (auto _ : state) benchmark::DoNotOptimize(f.creds.verify_password("intruder", "benchmark-password"));
}
BENCHMARK(BM_VerifyPasswordWrongUser)->Unit(benchmark::kMicrosecond);

void BM_SessionVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.creds.session_verify(f.token));
}
BENCHMARK(BM_SessionVerify)->Unit(benchmark::kMicrosecond);

void BM_LoadOwnerFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.creds.load_config());
}
BENCHMARK(BM_LoadOwnerFile)->Unit(benchmark::kMicrosecond);

void BM_IsLocked(benchmark::State& state) {
    auto& f = fixture();
    // The failures are recorded before timing starts. The library may call this function several
    // times to settle the iteration count, and each call adds ten more to the shared fixture.
    for (int i = 0; i < 10; ++i) f.creds.record_failure("203.0.113.9");
    for (auto _ : state) benchmark::DoNotOptimize(f.creds.is_locked("203.0.113.9"));
}
BENCHMARK(BM_IsLocked)->Unit(benchmark::kNanosecond);

}  // namespace
