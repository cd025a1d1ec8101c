#include "frame/app/command_line.hpp"

#include "frame/app/error_category.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/log_factory.hpp"
#include "schemas/support/json_text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace po = boost::program_options;

namespace {

// The user's name from the password database, or the id in decimal.
std::string owner_name(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size == -1 ? 16384 : static_cast<size_t>(size));
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

void parse_command_line(const char* program_name, const char* version, int argc, char** argv)
{
    cf_log_level = cf_log_t::Error;
    cf_log_install(create_console_log());

    po::options_description visible("Command line options");
    visible.add_options()
        ("help,h", po::bool_switch(), "print help message and exit")
        ("version,v", po::bool_switch(), "print version and exit");
    po::options_description all("Command line options");
    all.add(visible).add_options()("dump-app-info", po::bool_switch(), "dump exe file info");

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv)
                      .options(all)
                      .positional(po::positional_options_description())  // rejects any positional word
                      .style(po::command_line_style::unix_style | po::command_line_style::long_case_insensitive)
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw po::error(std::string(e.what()) + " (see " + program_name + " --help)");
    }

    if (vm["help"].as<bool>()) {
        std::cout << program_name
                  << " is the station agent of the anti-virus product: a daemon that links\n"
                     "this host to the central management server, registers the station and logs in,\n"
                     "carries the server's configuration, scans, schedule and updates to the product's\n"
                     "components and reports their state back.\n"
                     "\n"
                     "It is not started by hand: the product's configuration daemon starts it with one\n"
                     "end of a connected unix-domain stream socket, names that descriptor in the\n"
                     "environment variable COM_ZARVO_MONITOR, and sends its configuration and orders\n"
                     "over that link. Without COM_ZARVO_MONITOR it only answers the options below.\n"
                     "\n"
                     "See the manual page "
                  << program_name
                  << "(1) and README.md at the top of the source tree\n"
                     "(the test configuration daemon testing/configd/configd.py starts it by hand).\n"
                     "\n"
                  << visible << std::endl;
        std::exit(0);
    }
    if (vm["version"].as<bool>()) {
        std::cout << program_name << ' ' << version << std::endl;
        std::exit(0);
    }
    if (vm["dump-app-info"].as<bool>()) {
        zv::AppExeInfo info;
        try {
            info = fill_app_exe_info(version, argc, argv);
        } catch (const std::exception&) {
            info.Clear();
        }
        print_app_exe_info(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program_name << "(1) for details." << std::endl;
    std::exit(1);
}

zv::AppExeInfo fill_app_exe_info(const char* version, int argc, char** argv)
{
    if (argc < 1 || !argv[0])
        throw std::runtime_error("Unknown exe path");
    return make_app_exe_info(version, argv[0]);
}

zv::AppExeInfo make_app_exe_info(const char* version, const std::string& path)
{
    boost::filesystem::path canonical = boost::filesystem::canonical(path, boost::filesystem::current_path());
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0)
        throw_filesystem_error("stat", canonical, errno_code());
    if (!S_ISREG(st.st_mode))
        throw_system_error(zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE), "");

    zv::AppExeInfo info;
    info.set_version(version);
    info.set_install_time(static_cast<uint64_t>(st.st_ctime));
    info.set_modification_time(static_cast<uint64_t>(st.st_mtime));
    info.set_exe_size(static_cast<uint64_t>(st.st_size));
    info.set_exe_md5(file_md5(canonical));
    info.set_exe_owner(owner_name(st.st_uid));
    return info;
}

std::ostream& print_app_exe_info(std::ostream& out, const zv::AppExeInfo& info)
{
    return out << zv::app_exe_info_json(info);
}
