#pragma once
// The send queue of a data socket: buffers in sending order, cut into pieces
// that point into their blocks without copying. A piece keeps its block alive
// until the system has taken all of its bytes, and a send under way keeps the
// blocks of its pieces, whatever becomes of the queue meanwhile. Used on the
// socket's strand.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/stream/buffers.hpp"
#include "runtime/log/logging.hpp"

namespace network::stream::utils {

// A first-in first-out list over one vector that keeps its room, so that a
// queue which fills and drains makes no allocation per item (a deque makes
// one per node it passes).
template <class T>
class fifo_t {
public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    void push_back(T item) { items_.push_back(std::move(item)); }
    void pop_front()
    {
        items_[head_++] = T();
        if (empty())
            clear();
        else if (head_ >= compact_at && head_ * 2 >= items_.size())
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(std::exchange(head_, 0)));
    }
    // Empty; a large room is given back.
    void clear()
    {
        items_.clear();
        head_ = 0;
        if (items_.capacity() > kept_room)
            std::vector<T>().swap(items_);
    }
    auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() const { return items_.end(); }
    // The items in order, taken out.
    std::vector<T> take_all()
    {
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
        clear();
        return out;
    }

private:
    static constexpr size_t compact_at = 64;
    static constexpr size_t kept_room = 1024;
    std::vector<T> items_;
    size_t head_ = 0;
};

class socket_queue {
public:
    struct piece_t {
        const char* data;
        uint32_t length;
        std::shared_ptr<void> owner;  // of the bytes
    };
    using sending_bufs_seq = fifo_t<piece_t>;

    socket_queue(uint32_t chunk_size, runtime::logging::subsystem_t subsystem);

    void append(shared_data data) { queue_.push_back(std::move(data)); }
    size_t count() const { return queue_.size(); }
    size_t pieces() const { return pieces_.size(); }
    bool cleared() const { return cleared_; }

    // Cuts the next pieces to send (none when there is nothing to do).
    // Pieces left from a partial send are sent first; a signal buffer is
    // opened only once no piece is waiting before it.
    void prepare();
    // The first pieces (at most 64) as the buffers of one send; valid until
    // the next call.
    const std::vector<boost::asio::const_buffer>& buffers();
    // What a send of buffers() keeps alive until it completes: the owners of
    // its pieces and `also`, in one object that serves every send in turn.
    std::shared_ptr<void> hold_sending(std::shared_ptr<void> also);
    // The send completed: what it held is let go.
    void sending_done();
    // Releases `size` sent bytes from the front; false when more bytes were
    // reported than the pieces hold. `dump` (when not null) gets the bytes.
    bool acknowledge(size_t size, std::string* dump);
    // Drops everything but what a send under way holds; the queue stays
    // cleared.
    void clear();

    // The queued buffers in order, taken out (for the switch to TLS).
    std::vector<shared_data> take_all() { return queue_.take_all(); }

private:
    static constexpr size_t max_buffers = 64;  // of one send
    struct hold_t {
        std::vector<std::shared_ptr<void>> owners;
        std::shared_ptr<void> also;
    };

    fifo_t<shared_data> queue_;
    sending_bufs_seq pieces_;
    shared_data now_sending_;
    // The block being cut: its bytes, their owner, and how many are cut.
    runtime::lstr_t current_;
    std::shared_ptr<void> current_owner_;
    size_t current_pos_ = 0;
    std::vector<boost::asio::const_buffer> buffers_;
    std::shared_ptr<hold_t> hold_;
    uint32_t chunk_size_;
    runtime::logging::subsystem_t subsystem_;
    bool cleared_ = false;
};

}  // namespace network::stream::utils
