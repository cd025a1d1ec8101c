#pragma once
// What the local client links of one server take together: how many are open
// and how many bytes their buffers hold, both ways. The client socket is open
// to every local user, so neither may grow without bound, and no user may
// lock out the others: a user (uid) other than root and the administrators
// holds at most a share of the links, those users together leave room for
// root and the administrators, and a connection that finds the links taken
// closes the oldest link of the user holding most, unless its own user holds
// as many. A link whose buffers would
// take the sum past the byte cap makes room by closing the link that holds
// most, which is itself when no other holds more.
//
// The Warnings of the server and of all its links about one connection share
// one limit, so that a flood of bad connections writes a line a second.
//
// Shared by the acceptor and its links, so that it outlives both; io thread
// only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "agent/core/client_peer.hpp"

struct qe_client_limits_t {
    std::size_t links = 32;
    // Room for a few frames of the largest size.
    std::uint64_t bytes = 256ull << 20;
    // Most links of one uid other than root and the administrators.
    std::size_t per_uid = 8;
    // Links that only root and the administrators may take.
    std::size_t kept = 8;
    // Bytes of answers a link may have waiting to be sent and still read the
    // next request: the byte cap's share of one link.
    std::uint64_t answers = 8ull << 20;
};

class qe_client_links_t {
public:
    using limits_t = qe_client_limits_t;
    // The least time between two Warnings, in nanoseconds.
    static constexpr std::int64_t warning_interval_ns = 1'000'000'000;

    // A link counted here.
    class member_t {
    public:
        // Closes the link, which holds `held` of the `cap` bytes, with a
        // Warning naming its peer.
        virtual void close_over_limit(std::uint64_t held, std::uint64_t cap) = 0;
        // Closes the link, the oldest of its user's, for a newer connection.
        virtual void close_for_newer() = 0;

    protected:
        ~member_t() = default;
    };

    explicit qe_client_links_t(limits_t limits = {}) : limits_(limits) {}
    qe_client_links_t(const qe_client_links_t&) = delete;
    qe_client_links_t& operator=(const qe_client_links_t&) = delete;

    // The cap a connection met: none, its user's share, the room of the users
    // other than root and the administrators, or the count of links.
    enum class cap_t { none, share, users, count };
    struct admission_t {
        // The cap the connection met: none when there was room.
        cap_t met = cap_t::none;
        // How many links that cap counted.
        std::size_t at_cap = 0;
        // Refused; otherwise, when a cap was met, the oldest link of
        // `displaced_uid` was closed for it.
        bool refused = false;
        uid_t displaced_uid = qe_client_peer_t::unknown_uid;
    };

    const limits_t& limits() const { return limits_; }
    std::size_t count() const { return members_.size(); }
    std::uint64_t held() const { return held_; }
    // Links of `uid`.
    std::size_t held_by(uid_t uid) const;

    // Whether a connection of `peer` may have a link, after closing the
    // oldest link of the user holding most when the links are taken.
    admission_t admit(const qe_client_peer_t& peer);
    void join(member_t& member, const qe_client_peer_t& peer);
    // Takes the link and all it holds out of the sums; later changes of a link
    // that left are not counted.
    void leave(member_t& member);

    // Whether `member` may hold `more` bytes more, after closing as many links
    // holding more than it would as the room takes.
    bool reserve(member_t& member, std::uint64_t more);
    void release(member_t& member, std::uint64_t less);

    // Logs the Warning `text` builds unless one was logged less than a second
    // ago (the runtime's uptime clock); the next line logged counts those
    // left out.
    void warn(const std::function<std::string()>& text);

private:
    struct entry_t {
        member_t* member;
        std::uint64_t held;
        uid_t uid;
        // Root or an administrator.
        bool kept;
    };
    entry_t* find(const member_t& member);

    limits_t limits_;
    std::vector<entry_t> members_;
    std::uint64_t held_ = 0;
    // Uptime (ns) of the last Warning, and the Warnings left out since.
    bool warned_ = false;
    std::int64_t warned_at_ = 0;
    std::uint64_t unlogged_ = 0;
};
