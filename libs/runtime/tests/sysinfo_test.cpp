#include "runtime/system/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include "test_regex.hpp"
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "command_output.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/process.hpp"

using namespace runtime::sysinfo;
using testing_support::command_output;

namespace {

const std::string scratch = std::string(TEST_BINARY_DIR) + "/sysinfo_scratch";

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

TEST(Sysinfo, OsNames)
{
    const std::map<uint32_t, std::string> names = {
        {0x01800000, "FreeBSD"},
        {0x01010000, "Linux"},
        {0, "unknown"},
        {0x01050200, "Android Tabblet"},
        {0x01050000, "Android"},
        {0x01050700, "Android Unknown"},
        {0x01830A80, "macOS High Sierra  Server"},
        {0x01830D00, "macOS Big Sur"},
        {0x02000000, "Windows/unknown"},
        {0x02010100, "Windows CE"},
        {0x02010200, "Win32s"},
        {0x02020200, "Windows 98"},
        {0x02020900, "Windows9x/unknown"},
        {0x02030201, "Windows NT 4.0 Workstation"},
        {0x02030383, "Windows 2000 Datacenter Server"},
        {0x02130485, "Windows XP  IA64"},
        {0x02230603, "Windows Vista Home Premium x64"},
        {0x02030801, "Windows 7 Starter x86"},
        {0x02230784, "Windows Server 2008  Datacenter Edition x64"},
        {0x02230A07, "Windows 8 Pro x64"},
        {0x02030C04, "Windows 8.1 Enterprise x86"},
        {0x02030D87, "Windows Server 2012 R2  x86"},
        {0x02030000, "Windows NT/unknown x86"}, {0x02030E00, "Windows 10"},
        {0x02031004, "Windows 10 Enterprise"},
        {0x0203190A, "Windows 10 Education"},
        {0x02031A03, "Windows 11 Home"},
        {0x02031A80, "Windows Server"},
        {0x02031A89, "Windows Server Essentials"},
        {0x02031B07, "Windows 12+ Pro"},
        {0x82031B07, "Windows 12+ Pro"},  // bit 31 is ignored
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(os_name(code), name) << std::hex << code;
}

TEST(Sysinfo, OsRecordFromUname)
{
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const std::string sysname = trimmed(command_output("uname -s"));
    const std::string release = trimmed(command_output("uname -r"));
    const std::string machine = trimmed(command_output("uname -m"));
    const std::string version = trimmed(command_output("uname -v"));
    std::string expected = sysname + " " + release + " " + machine;
    if (version.find(' ') != std::string::npos)
        expected += "; " + version.substr(version.rfind(' ') + 1);
    const ids_t& record = ids();
    EXPECT_EQ(record.description, expected);
    EXPECT_EQ(record.sysname, sysname);
    EXPECT_EQ(record.machine, machine);
    EXPECT_EQ(std::string(record.short_id), "linux-" + machine);
    EXPECT_EQ(record.os, 0x01010000u);
    EXPECT_EQ(os_name(record.os), "Linux");
    EXPECT_EQ(&ids(), &record);
}

TEST(Sysinfo, ExecutablePath)
{
    EXPECT_EQ(executable_path(), std::string(TEST_BINARY_DIR) + "/tests/runtime_sysinfo_test");
    const std::string dir = executable_dir();
    EXPECT_TRUE(dir == std::string(TEST_BINARY_DIR) + "/tests" || dir == std::string(TEST_BINARY_DIR) + "/tests/")
        << dir;
}

TEST(Sysinfo, CommandLineText)
{
    const char* args[] = {"prog", "a b", "", "x\"y", "tab\there", "\xD0\xBF"};
    EXPECT_EQ(command_line_text(3, const_cast<char**>(args)), "prog \"a b\" ");
    EXPECT_EQ(command_line_text(6, const_cast<char**>(args)), "prog \"a b\"  x\"y \"tab\there\" \"\xD0\xBF\"");
    EXPECT_EQ(command_line_text(0, nullptr), "");
}

// Fake probes written into their own directories.
class Probe : public testing::Test {
protected:
    void SetUp() override { probe_silence_ms = 30000; }
    void TearDown() override { probe_silence_ms = 30000; }

    static std::string probe_dir(const std::string& name, const std::string& body)
    {
        const std::string dir = scratch + "/" + name;
        command_output("mkdir -p '" + dir + "'");
        const std::string path = dir + "/zrvvmx";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return dir;
    }
};

TEST_F(Probe, TwoLinesAnswered)
{
    const std::string dir = probe_dir("kvm", "printf 'sse2 avx\\r\\nKVM\\r\\nthird line\\n'");
    std::string cpu = "", vm;
    probe_machine(cpu, vm, dir.c_str());
    EXPECT_EQ(cpu, "sse2 avx");
    EXPECT_EQ(vm, "KVM");
    EXPECT_EQ(vm_name((dir + "/").c_str()), "KVM");

    const std::string bare = probe_dir("bare", "echo 'sse2'; echo 'on stderr' >&2; exit 3");
    cpu.clear();
    vm.clear();
    probe_machine(cpu, vm, bare.c_str());
    EXPECT_EQ(cpu, "sse2");
    EXPECT_EQ(vm, "on stderr");  // standard error joins standard output

    const std::string one = probe_dir("one", "echo 'sse2'");
    EXPECT_EQ(vm_name(one.c_str()), "");
}

TEST_F(Probe, SilentProbeIsStoppedAtTheLimit)
{
    probe_silence_ms = 300;
    const std::string dir = probe_dir("silent", "printf 'sse'; exec sleep 30");
    std::string cpu, vm;
    const auto start = std::chrono::steady_clock::now();
    probe_machine(cpu, vm, dir.c_str());
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::seconds(5));
    EXPECT_EQ(cpu, "sse");
    EXPECT_EQ(vm, "");
}

TEST_F(Probe, MissingOrRelativeProbe)
{
    std::string cpu, vm;
    probe_machine(cpu, vm, "/nonexistent/dir");
    const std::string expected = "unable to execute \"/nonexistent/dir/zrvvmx\" because of unable to find file because of " +
                                 runtime::errno_text(ENOENT);
    EXPECT_EQ(cpu, expected);
    EXPECT_EQ(vm, expected);

    // A probe in the working directory is never run.
    const std::string dir = probe_dir("cwd", "echo ran");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    cpu.clear();
    probe_machine(cpu, vm, ".");
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(cpu.rfind("unable to execute \"./zrvvmx\" because of unable to find file", 0), 0u) << cpu;
}

TEST_F(Probe, HostReport)
{
    const std::string dir = probe_dir("report", "echo 'sse2 avx'");
    const char* args[] = {"prog", "a b"};
    testing::internal::CaptureStderr();
    report_host(ids(), runtime::logging::SS_RUNTIME, 2, const_cast<char**>(args), dir.c_str());
    const std::string text = testing::internal::GetCapturedStderr();
    std::string account;
    runtime::process::append_owner(::geteuid(), ::getegid(), account);
    EXPECT_NE(text.find("Running at \"" + host_name() + "\" computer under \"" + std::string(ids().description) +
                        "\" operating system\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CPU features are \"sse2 avx\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Running under \"" + account + "\" account\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("System uptime is ([0-9]{2,}-)?[0-9]{2}:[0-9]{2}:[0-9]{2}, load "
                                                   "average: [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2} [0-9]+\\.[0-9]{2}\n")))
        << text;
    EXPECT_NE(text.find("Using command line: prog \"a b\"\n"), std::string::npos) << text;

    const std::string guest = probe_dir("guest", "printf 'sse2\\nKVM\\n'");
    testing::internal::CaptureStderr();
    report_host(ids(), 0, 0, nullptr, guest.c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\" \"KVM\" guest under \""), std::string::npos);
}

TEST(Sysinfo, LoadAndMemory)
{
    std::ifstream loadavg("/proc/loadavg");
    double one = 0;
    loadavg >> one;
    const auto load = load_average();
    EXPECT_NEAR(load[0], one, 1.0);
    EXPECT_GE(load[2], 0.0);

    testing::internal::CaptureStderr();
    report_load_memory(runtime::logging::is_logged(runtime::logging::SS_RUNTIME, runtime::logging::LL_NOTICE));
    const std::string text = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Physical memory: ([0-9]+)MB total, [0-9]+MB in use, ([0-9]+)MB "
                                                      "free, [0-9]+MB active, [0-9]+MB shared, 0MB shared active\n")))
        << text;
    // `free` reads the same kernel figures.
    std::istringstream free_out(command_output("free -b | awk '/^Mem:/ {print $2}'"));
    unsigned long long total = 0;
    free_out >> total;
    EXPECT_EQ(std::stoull(m[1]), total >> 20);
    EXPECT_TRUE(std::regex_search(text, std::regex("Virtual memory: [0-9]+MB total, 0MB active, 0MB shared, 0MB shared "
                                                   "active\n")))
        << text;
}

TEST(Sysinfo, MountedFileSystemsAgreeWithFindmntAndDf)
{
    // findmnt prints one "target source" line per mount, blanks escaped.
    std::vector<std::pair<std::string, std::string>> expected;
    std::istringstream table(command_output("findmnt -rn -o TARGET,SOURCE"));
    for (std::string target, source; table >> target >> source;) {
        if (source.compare(0, 5, "/dev/") == 0 && target.find("\\x") == std::string::npos)
            expected.emplace_back(target, source);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    // Free space moves while other programs write: df is read before and after
    // the mounts, and the agent's figure must lie between the two readings.
    const auto df_now = [&] {
        std::map<std::string, std::pair<unsigned long long, unsigned long long>> sizes;
        for (const auto& [target, source] : expected) {
            std::istringstream df(command_output("df -k --output=size,avail '" + target + "' | tail -1"));
            df >> sizes[target].first >> sizes[target].second;
        }
        return sizes;
    };
    const auto before = df_now();
    const mounts_t mounts;
    const auto after = df_now();
    std::vector<std::pair<std::string, std::string>> got;
    std::string previous;
    for (const auto& e : mounts.entries()) {
        EXPECT_LE(previous, e.mount_point);
        previous = e.mount_point;
        EXPECT_EQ(e.device.compare(0, 5, "/dev/"), 0);
        got.emplace_back(e.mount_point, e.device);
    }
    EXPECT_EQ(mounts.count(), got.size());
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, expected);

    for (const auto& e : mounts.entries()) {
        if (!before.count(e.mount_point) || !after.count(e.mount_point))
            continue;  // already reported by the comparison of the lists
        const auto [size, avail_before] = before.at(e.mount_point);
        const auto avail_after = after.at(e.mount_point).second;
        EXPECT_EQ(e.total_kbytes, size) << e.mount_point;
        // df rounds to kilobytes and may count reserved blocks a little apart.
        const double slack = 1024.0;
        EXPECT_GE(double(e.avail_kbytes), double(std::min(avail_before, avail_after)) - slack) << e.mount_point;
        EXPECT_LE(double(e.avail_kbytes), double(std::max(avail_before, avail_after)) + slack) << e.mount_point;
    }
}

}  // namespace
