// OpenSSH's sftp client against the agent's SFTP server (through the test
// adapter): listing, download, upload, mkdir, rename, remove and rmdir over
// temporary roots, with the default and with large, many-outstanding
// requests; files compared byte for byte; the ways out stay shut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>

#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

void random_file(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data)
        c = char(gen());
    put_file(path, data);
}

struct batch_result_t {
    int status;
    std::string output;
};

// The adapter serves REAL with the root "t" at <dir>/root, or SYSINFO over
// <dir>/root; `adapter_args` follow.
batch_result_t run_batch(const temp_dir_t& dir, const std::string& lines, const std::string& options = "",
                         bool sysinfo = false, const std::string& adapter_args = "")
{
    put_file(dir / "batch", lines);
    const std::string adapter = std::string(SFTP_ADAPTER) + (sysinfo ? " SYSINFO " : " REAL t=") + dir.path() +
                                "/root" + adapter_args;
    int status = 0;
    const std::string out =
        shell_output("sftp -q " + options + " -b " + dir.path() + "/batch -D '" + adapter + "' 2>&1", &status);
    return {status, out};
}

bool same_file(const std::string& a, const std::string& b)
{
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(SftpInterop, OpenSshBatchOverTheRealFileSystem)
{
    // OpenSSH refuses to build a WRITE above its own 256 KiB message cap
    // unless the server announces its limits (the agent announces no
    // extension), so uploads use a buffer that leaves room for the header.
    for (const std::string options : {"", "-B 261120 -R 64"}) {
        SCOPED_TRACE(options.empty() ? "default requests" : options);
        temp_dir_t dir;
        const std::string root = dir / "root", local = dir / "local";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(local);
        random_file(root + "/down.bin", 3 * 1024 * 1024 + 17, 1);
        random_file(local + "/up.bin", 2 * 1024 * 1024 + 5, 2);
        ::chmod((local + "/up.bin").c_str(), 04777);

        const batch_result_t first = run_batch(dir,
                                               "ls -l /t\n"
                                               "get /t/down.bin " +
                                                   local +
                                                   "/down.bin\n"
                                                   "put " +
                                                   local +
                                                   "/up.bin /t/up.bin\n"
                                                   "mkdir /t/newdir\n"
                                                   "rename /t/up.bin /t/newdir/up2.bin\n"
                                                   "ls -l /t/newdir\n",
                                               options);
        ASSERT_EQ(first.status, 0) << first.output;
        EXPECT_NE(first.output.find(" down.bin"), std::string::npos) << first.output;
        EXPECT_NE(first.output.find(" root 3145745 "), std::string::npos) << "the long name's owner and size\n"
                                                                          << first.output;
        EXPECT_NE(first.output.find(" up2.bin"), std::string::npos) << first.output;
        EXPECT_TRUE(same_file(root + "/down.bin", local + "/down.bin"));
        EXPECT_TRUE(same_file(local + "/up.bin", root + "/newdir/up2.bin"));
        EXPECT_EQ(mode_of(root + "/newdir/up2.bin") & ~0022u, 0644u & ~0022u) << "setuid and wide bits dropped";
        EXPECT_EQ(mode_of(root + "/newdir/up2.bin") & 07133, 0u);

        const batch_result_t large = run_batch(dir, "get /t/down.bin " + local + "/down2.bin\n", "-B 262144 -R 64");
        ASSERT_EQ(large.status, 0) << large.output;
        EXPECT_TRUE(same_file(root + "/down.bin", local + "/down2.bin"));

        const batch_result_t second = run_batch(dir,
                                                "rm /t/newdir/up2.bin\n"
                                                "rmdir /t/newdir\n"
                                                "ls /t\n",
                                                options);
        ASSERT_EQ(second.status, 0) << second.output;
        EXPECT_FALSE(std::filesystem::exists(root + "/newdir"));
        EXPECT_TRUE(std::filesystem::exists(root + "/down.bin"));
    }
}

// A link to a folder written with a trailing slash stands for the folder:
// OpenSSH's client shows the same from the agent as from sftp-server.
TEST(SftpInterop, LinkToAFolderWithATrailingSlashIsTheFolder)
{
    temp_dir_t dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root + "/folder");
    put_file(root + "/folder/inside", "x");
    std::filesystem::create_directory_symlink("folder", root + "/link");
    put_file(dir / "batch", "ls link/\nls link/.\nls link\n");
    auto run = [&](const std::string& environment, const std::string& server) {
        return shell_output(environment + " sftp -q -b " + dir / "batch" + " -D '" + server + "' 2>&1");
    };
    const std::string agent = run("SFTP_ADAPTER_HOME=/t", std::string(SFTP_ADAPTER) + " REAL t=" + root);
    const std::string openssh = run("", "sh -c \"cd " + root + " && exec /usr/lib/openssh/sftp-server\"");
    EXPECT_EQ(agent, openssh);
    EXPECT_NE(agent.find("sftp> ls link/\nlink/inside"), std::string::npos) << agent;
}

TEST(SftpInterop, NothingOutsideTheRootsIsReached)
{
    temp_dir_t dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(dir / "outside");
    put_file(dir / "outside/secret", "secret");
    std::filesystem::create_symlink(dir / "outside", root + "/out");
    std::filesystem::create_symlink("../outside/secret", root + "/leak");
    const batch_result_t r = run_batch(dir, "-get /t/../outside/secret " + dir.path() +
                                                "/got1\n"
                                                "-get /t/out/secret " +
                                                dir.path() +
                                                "/got2\n"
                                                "-get /t/leak " +
                                                dir.path() +
                                                "/got3\n"
                                                "-put " +
                                                dir.path() +
                                                "/batch /t/out/planted\n"
                                                "-rm /t/out/secret\n"
                                                "-rename /t/out/secret /t/stolen\n"
                                                "-ls /t/out\n"
                                                "-mkdir /t/out/made\n");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* got : {"got1", "got2", "got3"})
        EXPECT_FALSE(std::filesystem::exists(dir / got)) << got << "\n" << r.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "outside/secret"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/planted"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/made"));
    EXPECT_FALSE(std::filesystem::exists(root + "/stolen"));
}

// A protected file's names, and the temporary names of its writer, are
// neither made nor read, replaced, removed or taken by a rename; uploads
// beside them succeed.
TEST(SftpInterop, ProtectedNamesStayShut)
{
    temp_dir_t dir;
    const std::string state = dir / "root/state", local = dir / "local";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(local);
    put_file(state + "/store", "STORE");
    put_file(state + "/store.tmp-Ab3dE6gH", "NEW SECRET");  // a writer's, before its rename
    put_file(local + "/up", "UPLOAD");
    std::string protect;
    for (const char* name : {"store", "store.bad", "store.bad.3", "store.bad.4"})
        protect += " --protect=" + state + "/" + name;
    const batch_result_t r = run_batch(dir,
                                       "-put " + local + "/up /t/state/store.bad\n" +
                                           "-put " + local + "/up /t/state/../state/store.bad.3\n" +
                                           "put " + local + "/up /t/own\n" +
                                           "-rename /t/own /t/state/store.bad.4\n" +
                                           "-get /t/state/store.tmp-Ab3dE6gH " + local + "/temp\n" +
                                           "-put " + local + "/up /t/state/store.tmp-Ab3dE6gH\n" +
                                           "-rm /t/state/store.tmp-Ab3dE6gH\n" +
                                           "-rename /t/state/store.tmp-Ab3dE6gH /t/taken\n" +
                                           "-get /t/state/store " + local + "/store\n" +
                                           "put " + local + "/up /t/state/upload\n",
                                       "", false, protect);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* made : {"store.bad", "store.bad.3", "store.bad.4"})
        EXPECT_FALSE(std::filesystem::exists(state + "/" + made)) << made << "\n" << r.output;
    EXPECT_EQ(get_file(dir / "root/own"), "UPLOAD");
    EXPECT_EQ(get_file(state + "/store.tmp-Ab3dE6gH"), "NEW SECRET");
    EXPECT_EQ(get_file(state + "/store"), "STORE");
    EXPECT_EQ(get_file(state + "/upload"), "UPLOAD");
    for (const char* got : {"temp", "store"})
        EXPECT_FALSE(std::filesystem::exists(local + "/" + got)) << got << "\n" << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "root/taken"));
}

TEST(SftpInterop, SystemReportsAreListedFetchedAndRemovedOnly)
{
    temp_dir_t dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root);
    random_file(root + "/report-1.tgz", 100000, 3);
    put_file(root + "/report-2.tgz", "second");
    const batch_result_t r = run_batch(dir,
                                       "ls -l /\n"
                                       "get /report-1.tgz " +
                                           dir.path() +
                                           "/fetched\n"
                                           "rm /report-2.tgz\n"
                                           "-put " +
                                           dir.path() +
                                           "/batch /planted\n"
                                           "-mkdir /made\n"
                                           "-rename /report-1.tgz /renamed\n",
                                       "", true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(" report-1.tgz"), std::string::npos) << r.output;
    EXPECT_TRUE(same_file(root + "/report-1.tgz", dir / "fetched"));
    EXPECT_FALSE(std::filesystem::exists(root + "/report-2.tgz"));
    for (const char* refused : {"planted", "made", "renamed"})
        EXPECT_FALSE(std::filesystem::exists(root + "/" + refused)) << refused << "\n" << r.output;
    EXPECT_NE(r.output.find("remote mkdir \"/made\": Operation unsupported"), std::string::npos) << "status 8\n"
                                                                                                 << r.output;
}

// The application-control view through OpenSSH's client: the root and a
// database listed (the session starts in the database, as the view cannot
// stat a directory to change into it), writes and creations refused as
// unsupported, invalid and unknown paths not found, stat unsupported.
TEST(SftpInterop, OpenSshBrowsesTheApplicationControlView)
{
    temp_dir_t dir;
    put_file(dir / "certs", "certificates");
    put_file(dir / "files", "file hashes");
    put_file(dir / "local", "x");
    const std::string adapter = std::string(SFTP_ADAPTER) + " APPCTLDB db1=" + dir / "certs" + ":" + dir / "files" +
                                " db2=:";
    auto run = [&](const std::string& home, const std::string& lines) {
        put_file(dir / "batch", lines);
        return shell_output("SFTP_ADAPTER_HOME=" + home + " sftp -b " + dir / "batch" + " -D '" + adapter + "' 2>&1");
    };
    EXPECT_EQ(run("/", "ls -l\n"), "sftp> ls -l\ndr-- db1\ndr-- db2\n");
    EXPECT_EQ(run("/db2", "ls -l\n"), "sftp> ls -l\n") << "an empty database";
    const std::string out = run("/db1", "ls -l\n"
                                        "-put " + dir / "local" + " /db1/new\n"
                                        "-put " + dir / "local" + " /db1/files\n"
                                        "-mkdir /db1/d\n"
                                        "-rm /db1/files\n"
                                        "-rename /db1/files /db1/f2\n"
                                        "-cd /db1\n"
                                        "-get /db1/files/x " + dir / "x\n"
                                        "-get /nodb/files " + dir / "x\n");
    EXPECT_NE(out.find("-r-- certificates certificate hashes   12\n-r-- files        file hashes   11\n"),
              std::string::npos)
        << out;
    for (const std::string expected : {
             "dest open \"/db1/new\": Operation unsupported",
             "dest open \"/db1/files\": Operation unsupported",
             "remote mkdir \"/db1/d\": Operation unsupported",
             "remote delete /db1/files: Operation unsupported",
             "remote rename \"/db1/files\" to \"/db1/f2\": Operation unsupported",
             "stat remote: Operation unsupported",
             "File \"/db1/files/x\" not found.",
             "File \"/nodb/files\" not found.",
         })
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    EXPECT_EQ(get_file(dir / "files"), "file hashes");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}
