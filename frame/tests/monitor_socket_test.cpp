#include "frame/app/error_mapping.hpp"
#include "frame/app/monitor_socket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Descriptors of each kind, closed at the end of the test.
struct descriptors_t {
    std::vector<int> fds;
    ~descriptors_t()
    {
        for (int fd : fds)
            ::close(fd);
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    int socket_pair(int type)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, type, 0, pair) != 0)
            return -1;
        keep(pair[1]);
        return keep(pair[0]);
    }
};

TEST(MonitorSocket, OnlyAnOpenUnixStreamSocketIsTaken)
{
    descriptors_t d;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    d.keep(pipe_ends[0]);
    d.keep(pipe_ends[1]);
    const int closed = 1000;
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    const struct {
        int fd;
        const char* fault;
    } refused[] = {
        {-1, "is not open"},
        {closed, "is not open"},
        {d.keep(::open("/dev/null", O_RDONLY | O_CLOEXEC)), "is not a socket"},
        {pipe_ends[0], "is not a socket"},
        {d.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), "is not a unix-domain socket"},
        {d.socket_pair(SOCK_DGRAM), "is not a stream socket"},
        {d.socket_pair(SOCK_SEQPACKET), "is not a stream socket"},
    };
    for (const auto& c : refused) {
        const std::string value = std::to_string(c.fd);
        ::setenv("COM_ZARVO_MONITOR", value.c_str(), 1);
        try {
            take_monitor_socket(value);
            ADD_FAILURE() << value;
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(std::string(e.what()), "COM_ZARVO_MONITOR: descriptor " + value + " " + c.fault);
            EXPECT_EQ(exception_to_exit_code(e), 125);
        }
        EXPECT_NE(std::getenv("COM_ZARVO_MONITOR"), nullptr) << value;
    }
    for (const std::string value : {"5a", "", " 5", "2147483648"}) {
        try {
            take_monitor_socket(value);
            ADD_FAILURE() << value;
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(std::string(e.what()), "COM_ZARVO_MONITOR: \"" + value + "\" is not a descriptor number");
            EXPECT_EQ(exception_to_exit_code(e), 125);
        }
    }

    const int link = d.socket_pair(SOCK_STREAM);
    ASSERT_EQ(::fcntl(link, F_SETFD, 0), 0);
    ::setenv("COM_ZARVO_MONITOR", ("+" + std::to_string(link)).c_str(), 1);
    EXPECT_EQ(take_monitor_socket("+" + std::to_string(link)), link);
    EXPECT_EQ(std::getenv("COM_ZARVO_MONITOR"), nullptr);
    EXPECT_EQ(::fcntl(link, F_GETFD), FD_CLOEXEC);
}

}  // namespace
