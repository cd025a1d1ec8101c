// A scan of 20,000 small files through the test scanning service
// (testing/scanner/scanner.py, a process of its own): the agent's CPU time
// (this process: the scanning-service client, the scanner with its
// statistics and the scan-error reports of every scan information block)
// against the CPU time of `find | xargs md5sum` over the same folder (all its
// processes). Counter "ratio" = our CPU / the anchor's; "ours_sys_s" is the
// part of ours spent in the kernel and "waits_per_file" the times our process
// waited (voluntary context switches) per file. Two rows: the service's
// progress at the interval the agent asks for (per_file:0), and a service
// that sends one notification with a progress after every file (per_file:1),
// most of whose progress the scanner holds back; its label names what the
// agent does there beyond the anchor.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/scan/scan_error_reports.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scan/tests/scan_fixture.hpp"
#include "frame/log/agent_log.hpp"

namespace {

constexpr int file_count = 20000;

// What getrusage says of `who`: CPU seconds, those of them in the kernel,
// and the waits.
struct usage_t {
    double cpu = 0;
    double system = 0;
    double waits = 0;
};

usage_t usage_of(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_stime), double(usage.ru_nvcsw)};
}

// The service sends a notification per file and the agent takes each as it
// comes: its progress and report go on to the scanner and the statistics
// then, not when more have piled up.
const char* const per_file_work = "beyond md5sum: a wake-up per notification (the service sends one a file, the "
                                  "agent follows each as it comes), its read and the empty read before the next "
                                  "wait, its parse, its progress and report through the scanner";

const std::string& scan_folder()
{
    static const temp_dir_t dir;
    static const std::string path = [] {
        const std::string root = dir.path() + "/files";
        for (int i = 0; i < file_count; ++i) {
            const std::string folder = root + "/" + std::to_string(i / 500);
            if (i % 500 == 0)
                std::filesystem::create_directories(folder);
            std::ofstream(folder + "/f" + std::to_string(i)) << "small file " << i << '\n';
        }
        return root;
    }();
    return path;
}

struct no_errors_t : qe::stat::scan_error_t::callback_t {
    void on_scan_error(zv::Application, int32_t, uint32_t, const std::string&, const std::string&,
                       const std::string&) override
    {
    }
};

void scan_of_small_files(benchmark::State& state)
{
    cf_log_level = cf_log_t::Error;
    const std::string& folder = scan_folder();
    if (state.range(0))
        state.SetLabel(per_file_work);
    usage_t ours, anchor;
    for (auto _ : state) {
        scanner_peer_t peer(state.range(0) ? std::vector<std::string>{"--progress-interval-ms", "0"}
                                           : std::vector<std::string>{});
        boost::asio::io_context io;
        fake_owner_t owner{io};
        owner.daemon.answer_path = peer.socket_path();
        auto lumbra = qe::scan::qe_lumbra_t::create(owner);
        owner.lumbra = lumbra.get();
        no_errors_t callback;
        qe::stat::scan_error_t errors(&callback);
        lumbra->scan_info_signal.connect([&errors](const lm::ScanInfo& info) { errors.on_scan_info(info); });
        auto scanner = qe::scan::qe_scanner_t::create(owner);
        qe::scan::qe_scan_request_t request;
        request.request = request_of(folder);
        request.report_clean = request.report_errors = request.report_threats = request.interactive = true;
        bool done = false;
        const usage_t before = usage_of(RUSAGE_SELF);
        scanner->scan(request, [&done](const boost::system::error_code&) { done = true; });
        if (!peer.run_until(io, [&done] { return done; }, std::chrono::minutes(10))) {
            state.SkipWithError("the scan did not end");
            return;
        }
        const usage_t after = usage_of(RUSAGE_SELF);
        ours.cpu += after.cpu - before.cpu;
        ours.system += after.system - before.system;
        ours.waits += after.waits - before.waits;
        scanner.reset();
        lumbra.reset();

        const double children = usage_of(RUSAGE_CHILDREN).cpu;
        if (std::system(("find '" + folder + "' -type f | xargs md5sum > /dev/null").c_str()) != 0) {
            state.SkipWithError("find | xargs md5sum failed");
            return;
        }
        anchor.cpu += usage_of(RUSAGE_CHILDREN).cpu - children;
    }
    const double runs = double(state.iterations());
    state.counters["ours_cpu_s"] = ours.cpu / runs;
    state.counters["ours_sys_s"] = ours.system / runs;
    state.counters["waits_per_file"] = ours.waits / runs / file_count;
    state.counters["anchor_cpu_s"] = anchor.cpu / runs;
    state.counters["ratio"] = anchor.cpu > 0 ? ours.cpu / anchor.cpu : 0;
}

BENCHMARK(scan_of_small_files)->ArgName("per_file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
