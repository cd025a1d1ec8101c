// OpenSSH's sftp client against the agent's SFTP server (through the test
// adapter) and against OpenSSH's own sftp-server, on the same files: a get
// and a put of ZV_BENCH_MIB MiB (1024 by default) and `ls -l` of 20,000
// entries. Each iteration runs both sides once; "ratio" = the agent's time /
// sftp-server's (below 1 is faster).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

struct scratch_t {
    std::string dir;
    scratch_t()
    {
        char pattern[] = "/tmp/zv-sftp-bench-XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(dir + "/root/many");
        std::filesystem::create_directories(dir + "/local");
        const char* mib = std::getenv("ZV_BENCH_MIB");
        const size_t size = size_t(mib ? std::atoi(mib) : 1024) << 20;
        std::ofstream big(dir + "/root/big.bin", std::ios::binary);
        std::mt19937_64 gen(1);
        std::string block(1 << 20, '\0');
        for (size_t done = 0; done < size; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8)
                *reinterpret_cast<uint64_t*>(&block[i]) = gen();
            big.write(block.data(), std::streamsize(block.size()));
        }
        big.close();
        std::filesystem::copy_file(dir + "/root/big.bin", dir + "/local/up.bin");
        for (int i = 0; i < 20000; ++i)
            std::ofstream(dir + "/root/many/entry-" + std::to_string(i));
    }
    ~scratch_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

scratch_t& scratch()
{
    static scratch_t s;
    return s;
}

// Runs one batch line against the agent (paths below the root "t") or
// against sftp-server started in the root (the same files by relative paths).
void batch(benchmark::State& state, bool agent, const std::string& line)
{
    const std::string& dir = scratch().dir;
    const std::string file = dir + (agent ? "/batch-agent" : "/batch-openssh");
    std::ofstream(file) << line << "\n";
    const std::string server = agent ? std::string(SFTP_ADAPTER) + " REAL t=" + dir + "/root"
                                     : "sh -c \"cd " + dir + "/root && exec /usr/lib/openssh/sftp-server\"";
    const std::string command = "sftp -q -b " + file + " -D '" + server + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        state.SkipWithError("sftp batch failed");
}

double seconds_of(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare(benchmark::State& state, const std::string& agent_line, const std::string& openssh_line, bool bytes)
{
    scratch();  // made once, outside the timed runs
    double agent = 0, openssh = 0;
    for (auto _ : state) {
        agent += seconds_of([&] { batch(state, true, agent_line); });
        openssh += seconds_of([&] { batch(state, false, openssh_line); });
    }
    state.counters["ratio"] = agent / openssh;
    if (bytes)
        state.SetBytesProcessed(int64_t(state.iterations()) *
                                int64_t(std::filesystem::file_size(scratch().dir + "/root/big.bin")));
}

void BM_get(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/down.bin";
    compare(state, "get /t/big.bin " + local, "get big.bin " + local, true);
}

void BM_put(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/up.bin";
    compare(state, "put " + local + " /t/up.bin", "put " + local + " up.bin", true);
}

void BM_ls_20000(benchmark::State& state) { compare(state, "ls -l /t/many", "ls -l many", false); }

}  // namespace

BENCHMARK(BM_get)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_put)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ls_20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
