// OpenSSH's sftp client against the agent's SFTP server (through the test
// adapter) and against OpenSSH's own sftp-server, on the same files: a get
// and a put of ZV_BENCH_MIB MiB (1024 by default) and `ls -l` of 20,000
// entries. Each iteration runs both sides once; "ratio" = the agent's wall
// time / sftp-server's, "cpu_ratio" = the same for the CPU time of the
// server process alone (below 1 is faster).
//
// With the client's default request size the two servers are not asked the
// same: sftp-server announces limits@openssh.com and is sent requests of
// 255 KiB, while the agent's protocol announces no extension and is sent
// 32 KiB requests, eight times as many; those rows say so in their label.
// The "same_requests" rows give both servers the same request size.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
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

// The user and system seconds of the children of the shell that wrote
// `times` to `path` (its second line, "XmY.YYYs XmZ.ZZZs").
double children_cpu(const std::string& path)
{
    std::ifstream in(path);
    std::string shell, user, system;
    std::getline(in, shell);
    in >> user >> system;
    auto seconds = [](const std::string& t) {
        double minutes = 0, rest = 0;
        return std::sscanf(t.c_str(), "%lfm%lfs", &minutes, &rest) == 2 ? minutes * 60 + rest : 0.0;
    };
    return seconds(user) + seconds(system);
}

struct cost_t {
    double wall = 0;
    double cpu = 0;  // of the server process
};

// Runs one batch line with the sftp `options` against the agent (paths below
// the root "t") or against sftp-server started in the root (the same files
// by relative paths). Both servers run under the same shell, which records
// their CPU time once they end.
cost_t batch(benchmark::State& state, bool agent, const std::string& line, const std::string& options)
{
    const std::string& dir = scratch().dir;
    const std::string side = agent ? "agent" : "openssh";
    const std::string file = dir + "/batch-" + side, cpu = dir + "/cpu-" + side;
    std::ofstream(file) << line << "\n";
    const std::string server = agent ? std::string(SFTP_ADAPTER) + " REAL t=" + dir + "/root"
                                     : "/usr/lib/openssh/sftp-server";
    const std::string command = "sftp -q " + options + " -b " + file + " -D 'sh -c \"cd " + dir + "/root && " +
                                server + "; times >" + cpu + "\"' >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        state.SkipWithError("sftp batch failed");
    cost_t c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.cpu = children_cpu(cpu);
    return c;
}

void compare(benchmark::State& state, const std::string& agent_line, const std::string& openssh_line, bool bytes,
             const std::string& options = "")
{
    scratch();  // made once, outside the timed runs
    cost_t agent, openssh;
    for (auto _ : state) {
        const cost_t a = batch(state, true, agent_line, options);
        const cost_t o = batch(state, false, openssh_line, options);
        agent.wall += a.wall, agent.cpu += a.cpu;
        openssh.wall += o.wall, openssh.cpu += o.cpu;
    }
    state.counters["ratio"] = agent.wall / openssh.wall;
    state.counters["cpu_ratio"] = openssh.cpu > 0 ? agent.cpu / openssh.cpu : 0;
    if (bytes)
        state.SetBytesProcessed(int64_t(state.iterations()) *
                                int64_t(std::filesystem::file_size(scratch().dir + "/root/big.bin")));
}

// The request size the agent serves at most and sftp-server announces.
const std::string same_requests = "-B 261120 -R 64";
const char* const unequal = "not the same requests: sftp-server announces limits@openssh.com and is sent 255 KiB "
                             "ones, the agent announces no extension and serves 8x as many of 32 KiB";

void BM_get(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/down.bin";
    compare(state, "get /t/big.bin " + local, "get big.bin " + local, true);
    state.SetLabel(unequal);
}

void BM_get_same_requests(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/down.bin";
    compare(state, "get /t/big.bin " + local, "get big.bin " + local, true, same_requests);
}

void BM_put(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/up.bin";
    compare(state, "put " + local + " /t/up.bin", "put " + local + " up.bin", true);
    state.SetLabel(unequal);
}

void BM_put_same_requests(benchmark::State& state)
{
    const std::string local = scratch().dir + "/local/up.bin";
    compare(state, "put " + local + " /t/up.bin", "put " + local + " up.bin", true, same_requests);
}

void BM_ls_20000(benchmark::State& state) { compare(state, "ls -l /t/many", "ls -l many", false); }

}  // namespace

BENCHMARK(BM_get)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_get_same_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_put)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_put_same_requests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ls_20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
