#include "network/timers/strand.hpp"

namespace network {

namespace {
const boost::asio::executor& checked(const boost::asio::executor& executor)
{
    if (!executor)
        throw boost::asio::bad_executor();
    return executor;
}
}  // namespace

strand::strand(const boost::asio::executor& executor) : executor_(checked(executor)), impl_(executor) {}

sh_strand make_strand(const boost::asio::executor& executor) { return std::make_shared<strand>(executor); }

}  // namespace network
