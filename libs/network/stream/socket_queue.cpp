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
        while (current_ && current_pos_ < current_->view.len) {
            if (accumulated >= chunk_size_)
                return;
            const size_t n = std::min<size_t>(current_->view.len - current_pos_, chunk_size_);
            pieces_.push_back({current_->view.ptr + current_pos_, static_cast<uint32_t>(n), current_});
            accumulated += n;
            current_pos_ += n;
        }
        if (accumulated >= chunk_size_)
            return;
        current_.reset();
        if (!now_sending_) {
            if (queue_.empty())
                return;
            now_sending_ = std::move(queue_.front());
            queue_.pop_front();
        }
        if (now_sending_->is_signal() && !pieces_.empty())
            return;  // opened once the data before it is acknowledged
        sh_block next = now_sending_->next();
        if (!next || next->is_end()) {
            now_sending_.reset();
        } else {
            current_ = std::move(next);
            current_pos_ = 0;
        }
        accumulated = 0;
    }
}

std::vector<boost::asio::const_buffer> socket_queue::buffers() const
{
    std::vector<boost::asio::const_buffer> out;
    out.reserve(std::min<size_t>(pieces_.size(), 64));
    for (const piece_t& piece : pieces_) {
        if (out.size() == 64)
            break;
        out.emplace_back(piece.data, piece.length);
    }
    return out;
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
    current_.reset();
    cleared_ = true;
}

}  // namespace network::stream::utils
