#include "network/stream/socket_queue.hpp"

#include <algorithm>

namespace network::stream::utils {

socket_queue::socket_queue(uint32_t chunk_size, runtime::logging::subsystem_t subsystem)
    : chunk_size_(chunk_size ? chunk_size : 1), subsystem_(subsystem)
{
}

void socket_queue::prepare()
{
    if (!pieces_.empty())
        return;  // the rest of a partial send goes first
    size_t accumulated = 0;
    for (;;) {
        while (current_pos_ < current_.len) {
            if (accumulated >= chunk_size_)
                return;
            const size_t n = std::min<size_t>(current_.len - current_pos_, chunk_size_);
            pieces_.push_back({current_.ptr + current_pos_, static_cast<uint32_t>(n), current_owner_});
            accumulated += n;
            current_pos_ += n;
        }
        if (accumulated >= chunk_size_)
            return;
        current_ = runtime::lstr_t();
        current_owner_.reset();
        current_pos_ = 0;
        if (!now_sending_) {
            if (queue_.empty())
                return;
            now_sending_ = std::move(queue_.front());
            queue_.pop_front();
        }
        if (now_sending_->is_signal() && !pieces_.empty())
            return;  // opened once the data before it is acknowledged
        current_ = now_sending_->next_view(current_owner_);
        if (!current_.len)
            now_sending_.reset();
        accumulated = 0;
    }
}

const std::vector<boost::asio::const_buffer>& socket_queue::buffers()
{
    buffers_.clear();
    for (const piece_t& piece : pieces_) {
        if (buffers_.size() == max_buffers)
            break;
        buffers_.emplace_back(piece.data, piece.length);
    }
    return buffers_;
}

std::shared_ptr<void> socket_queue::hold_sending(std::shared_ptr<void> also)
{
    // The previous send completed before this one starts: its object serves
    // again, though its operation may not have let it go yet.
    if (!hold_)
        hold_ = std::make_shared<hold_t>();
    hold_->owners.clear();
    size_t n = 0;
    for (const piece_t& piece : pieces_) {
        if (n++ == max_buffers)
            break;
        if (hold_->owners.empty() || hold_->owners.back() != piece.owner)
            hold_->owners.push_back(piece.owner);
    }
    hold_->also = std::move(also);
    return hold_;
}

void socket_queue::sending_done()
{
    if (hold_) {
        hold_->owners.clear();
        hold_->also.reset();
    }
}

bool socket_queue::acknowledge(size_t size, std::string* dump)
{
    while (size && !pieces_.empty()) {
        piece_t& front = pieces_.front();
        const size_t n = std::min<size_t>(size, front.length);
        if (dump)
            dump->append(front.data, n);
        if (n == front.length) {
            pieces_.pop_front();
        } else {
            front.data += n;
            front.length -= static_cast<uint32_t>(n);
        }
        size -= n;
    }
    return size == 0;
}

void socket_queue::clear()
{
    queue_.clear();
    pieces_.clear();
    now_sending_.reset();
    current_ = runtime::lstr_t();
    current_owner_.reset();
    current_pos_ = 0;
    // A send under way keeps its own.
    hold_.reset();
    cleared_ = true;
}

}  // namespace network::stream::utils
