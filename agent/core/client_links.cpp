#include "agent/core/client_links.hpp"

#include <algorithm>

#include "frame/log/agent_log.hpp"
#include "runtime/time/clocks.hpp"

qe_client_links_t::entry_t* qe_client_links_t::find(const member_t& member)
{
    const auto found =
        std::find_if(members_.begin(), members_.end(), [&](const entry_t& e) { return e.member == &member; });
    return found == members_.end() ? nullptr : &*found;
}

std::size_t qe_client_links_t::held_by(uid_t uid) const
{
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [&](const entry_t& e) { return e.uid == uid; }));
}

qe_client_links_t::admission_t qe_client_links_t::admit(const qe_client_peer_t& peer)
{
    admission_t admission;
    const std::size_t own = held_by(peer.uid);
    if (!peer.may_change && own >= limits_.per_uid) {
        admission.met = cap_t::share;
        admission.at_cap = own;
        admission.refused = true;
        return admission;
    }
    const std::size_t users = static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const entry_t& e) { return !e.kept; }));
    if (members_.size() >= limits_.links) {
        admission.met = cap_t::count;
        admission.at_cap = members_.size();
    } else if (!peer.may_change && users >= limits_.links - std::min(limits_.kept, limits_.links)) {
        admission.met = cap_t::users;
        admission.at_cap = users;
    } else {
        return admission;
    }
    // Members are in the order they joined: the first of the user holding
    // most is its oldest, and of two users holding as many, the one whose
    // oldest link is older goes. A user may not displace root's and the
    // administrators' links.
    const entry_t* oldest = nullptr;
    std::size_t most = 0;
    for (const entry_t& e : members_) {
        if (e.kept && !peer.may_change)
            continue;
        if (const std::size_t n = held_by(e.uid); n > most) {
            most = n;
            oldest = &e;
        }
    }
    if (!oldest || most <= own) {
        admission.refused = true;
        return admission;
    }
    member_t& displaced = *oldest->member;
    admission.displaced_uid = oldest->uid;
    leave(displaced);
    displaced.close_for_newer();
    return admission;
}

void qe_client_links_t::join(member_t& member, const qe_client_peer_t& peer)
{
    if (!find(member))
        members_.push_back({&member, 0, peer.uid, peer.may_change});
}

void qe_client_links_t::leave(member_t& member)
{
    const entry_t* entry = find(member);
    if (!entry)
        return;
    held_ -= entry->held;
    members_.erase(members_.begin() + (entry - members_.data()));
}

bool qe_client_links_t::reserve(member_t& member, std::uint64_t more)
{
    if (!find(member))
        return false;
    while (held_ + more > limits_.bytes) {
        const std::uint64_t wanted = find(member)->held + more;
        const auto largest = std::max_element(members_.begin(), members_.end(),
                                              [](const entry_t& a, const entry_t& b) { return a.held < b.held; });
        if (largest->member == &member || largest->held <= wanted) {
            member.close_over_limit(wanted, limits_.bytes);
            leave(member);
            return false;
        }
        const entry_t closed = *largest;
        leave(*closed.member);
        closed.member->close_over_limit(closed.held, limits_.bytes);
    }
    find(member)->held += more;
    held_ += more;
    return true;
}

void qe_client_links_t::release(member_t& member, std::uint64_t less)
{
    if (auto* entry = find(member)) {
        const std::uint64_t taken = std::min(less, entry->held);
        entry->held -= taken;
        held_ -= taken;
    }
}

void qe_client_links_t::warn(const std::function<std::string()>& text)
{
    if (!cf_log_enabled(cf_log_t::Warning))
        return;
    const std::int64_t now = runtime::uptime_ns();
    if (warned_ && now - warned_at_ < warning_interval_ns) {
        ++unlogged_;
        return;
    }
    std::string line = text();
    if (unlogged_ > 0)
        line += " (and " + std::to_string(unlogged_) + " more since the last such line)";
    cf_log(cf_log_t::Warning, line);
    warned_ = true;
    warned_at_ = now;
    unlogged_ = 0;
}
