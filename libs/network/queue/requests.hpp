#pragma once
// The request kinds and their factories. Each factory returns a queue holding
// its one new request; the completion callback comes last, copied from an
// lvalue or moved in otherwise, and may be omitted or empty. Shared owners and
// texts, too, are copied (a new reference) or taken over (moved).
//
//   auto q = network::impl::make_request_from_cloned_data("HELLO\n");
//   q.append(network::impl::make_request_from_shared_string(text, [](bool sent) { ... }));
//   auto w = network::queue::cache::cache::alloc(64);     // written in place:
//   auto* r = static_cast<network::impl::request_with_reserved_size*>(w.head());
//   std::memcpy(r->mutable_data() + r->size(), "abc", 3);
//   r->commit(3);

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "network/queue/request_queue.hpp"
#include "network/queue/request_stat.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/shared_text.hpp"

namespace network::queue {

namespace detail {

inline runtime::logging::handle_t debug_handle()
{
    return cache::debug ? runtime::logging::is_logged(runtime::logging::SS_REQDEBUG, runtime::logging::LL_ERROR) : 0;
}

// "&c" for an argument that is copied (an lvalue), "&&" for one moved in.
template <class A>
inline constexpr bool moved_in = !std::is_lvalue_reference_v<A>;

template <class Callback>
constexpr const char* marks()
{
    return moved_in<Callback> ? "&&" : "&c";
}

template <class Callback, class Owner>
constexpr const char* marks()
{
    if constexpr (moved_in<Callback>)
        return moved_in<Owner> ? "&&&&" : "&&&c";
    else
        return moved_in<Owner> ? "&c&&" : "&c&c";
}

[[noreturn]] void refuse_mutable(const char* what);

}  // namespace detail

// Anything a completion callback can be made of (callback_t, a lambda, nullptr).
template <class C>
concept callback_like = std::is_constructible_v<callback_t, C>;

// Builds a request of kind T in storage from the cache: the kind's object
// plus `extra` inline bytes. T's constructor takes (storage, argument marks,
// callback, arguments...); when it throws, the storage goes back at once.
template <class T, class Callback, class... Args>
request_queue make_request(size_t extra, const char* arg_marks, Callback&& cb, Args&&... args)
{
    if (extra > SIZE_MAX - sizeof(T))
        throw std::bad_alloc();
    void* storage = cache::cache::get_block(sizeof(T) + extra);
    try {
        T* r = ::new (storage) T(storage, arg_marks, std::forward<Callback>(cb), std::forward<Args>(args)...);
        return detail::queue_access::single(r);
    } catch (...) {
        cache::cache::put_block(storage);
        throw;
    }
}

}  // namespace network::queue

namespace network::impl {

using queue::callback_t;
namespace output_stat = network::transport::stat::output;

// Room for `capacity` bytes inline, written in place: write at mutable_data()
// + size(), then commit(); consume() drops bytes from the front.
class request_with_reserved_size final : public queue::request {
public:
    template <class Callback>
    request_with_reserved_size(void* storage_block, const char* arg_marks, Callback&& cb, size_t capacity)
        : queue::request(storage_block, std::forward<Callback>(cb)), capacity_(capacity), begin_(bytes()),
          end_(bytes())
    {
        if (counted())
            output_stat::reserved_size::count_ctor(sizeof(*this) + capacity_);
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<void*>(begin_), capacity_,
                                      queue::request_type_name(*this).c_str());
    }
    ~request_with_reserved_size() override;

    boost::asio::const_buffer buffer() const override { return {begin_, static_cast<size_t>(end_ - begin_)}; }
    boost::asio::mutable_buffer mutable_buffer() override { return {begin_, static_cast<size_t>(end_ - begin_)}; }

    // `n` more bytes were written behind the data (raises past the capacity).
    void commit(size_t n);
    // Drops `n` bytes from the front (raises past the data).
    void consume(size_t n);
    size_t capacity() const noexcept { return capacity_; }
    // Bytes that can still be committed.
    size_t room() const noexcept { return capacity_ - static_cast<size_t>(end_ - bytes()); }

private:
    char* bytes() const noexcept { return reinterpret_cast<char*>(const_cast<request_with_reserved_size*>(this) + 1); }

    size_t capacity_;
    char* begin_;
    char* end_;
};

// Caller-owned writable bytes, which must outlive the request.
class request_from_mutable_data final : public queue::request {
public:
    template <class Callback>
    request_from_mutable_data(void* storage_block, const char* arg_marks, Callback&& cb, void* pointer, size_t length)
        : queue::request(storage_block, std::forward<Callback>(cb)), length_(length), pointer_(pointer)
    {
        if (counted())
            output_stat::mutable_data::count_ctor(sizeof(*this) + length_);
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), arg_marks, pointer_,
                                      length_, queue::request_type_name(*this).c_str());
    }
    ~request_from_mutable_data() override;

    boost::asio::const_buffer buffer() const override { return {pointer_, length_}; }
    boost::asio::mutable_buffer mutable_buffer() override { return {pointer_, length_}; }

private:
    size_t length_;
    void* pointer_;
};

// Caller-owned constant bytes, which must outlive the request.
template <class S>
class request_from_const_data final : public queue::request {
public:
    template <class Callback>
    request_from_const_data(void* storage_block, const char* arg_marks, Callback&& cb, const void* pointer,
                            size_t length)
        : queue::request(storage_block, std::forward<Callback>(cb)), length_(length), pointer_(pointer)
    {
        if (counted())
            S::count_ctor(sizeof(*this));
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu %ccallback '%s'", static_cast<void*>(this), arg_marks,
                                      pointer_, length_, has_callback() ? '+' : '-',
                                      queue::request_type_name(*this).c_str());
    }
    ~request_from_const_data() override
    {
        if (counted())
            S::count_dtor(sizeof(*this));
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: dtor %p:%lu %ccallback '%s'", static_cast<void*>(this), pointer_,
                                      length_, has_callback() ? '+' : '-', queue::request_type_name(*this).c_str());
    }

    boost::asio::const_buffer buffer() const override { return {pointer_, length_}; }
    boost::asio::mutable_buffer mutable_buffer() override
    {
        queue::detail::refuse_mutable("mutable buffer not available for constant request");
    }

private:
    size_t length_;
    const void* pointer_;
};

// A private copy of the bytes, held inline.
class request_from_cloned_data final : public queue::request {
public:
    template <class Callback>
    request_from_cloned_data(void* storage_block, const char* arg_marks, Callback&& cb, const void* source,
                             size_t length)
        : queue::request(storage_block, std::forward<Callback>(cb)), length_(length)
    {
        if (length_)
            std::memcpy(bytes(), source, length_);
        if (counted())
            output_stat::cloned_data::count_ctor(sizeof(*this) + length_);
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<void*>(bytes()), length_, queue::request_type_name(*this).c_str());
    }
    ~request_from_cloned_data() override;

    boost::asio::const_buffer buffer() const override { return {bytes(), length_}; }
    boost::asio::mutable_buffer mutable_buffer() override { return {bytes(), length_}; }

private:
    char* bytes() const noexcept { return reinterpret_cast<char*>(const_cast<request_from_cloned_data*>(this) + 1); }

    size_t length_;
};

// A string moved in.
template <class S>
class request_from_string final : public queue::request {
public:
    template <class Callback>
    request_from_string(void* storage_block, const char* arg_marks, Callback&& cb, std::string&& text)
        : queue::request(storage_block, std::forward<Callback>(cb)), text_(std::move(text))
    {
        if (counted())
            S::count_ctor(sizeof(*this) + text_.size());
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<const void*>(text_.data()), text_.size(),
                                      queue::request_type_name(*this).c_str());
    }
    ~request_from_string() override
    {
        if (counted())
            S::count_dtor(sizeof(*this) + text_.size());
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: dtor %p:%lu '%s'", static_cast<void*>(this),
                                      static_cast<const void*>(text_.data()), text_.size(),
                                      queue::request_type_name(*this).c_str());
    }

    boost::asio::const_buffer buffer() const override { return {text_.data(), text_.size()}; }
    boost::asio::mutable_buffer mutable_buffer() override { return {text_.data(), text_.size()}; }

private:
    std::string text_;
};

// One reference to a shared immutable text. The text is never written
// through a request: it may be shared with other holders.
template <class P>
class request_from_shared_string : public queue::request {
public:
    template <class Callback, class Text>
    request_from_shared_string(void* storage_block, const char* arg_marks, Callback&& cb, Text&& text)
        : queue::request(storage_block, std::forward<Callback>(cb)), s_(std::forward<Text>(text))
    {
        if (counted())
            output_stat::shared_string::count_ctor(sizeof(request_from_shared_string) + text_length());
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<const void*>(text_data()), text_length(),
                                      queue::request_type_name(*this).c_str());
    }
    ~request_from_shared_string() override
    {
        if (counted())
            output_stat::shared_string::count_dtor(sizeof(request_from_shared_string) + text_length());
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: dtor %p:%lu '%s'", static_cast<void*>(this),
                                      static_cast<const void*>(text_data()), text_length(),
                                      queue::request_type_name(*this).c_str());
    }

    boost::asio::const_buffer buffer() const override { return {text_data(), text_length()}; }
    boost::asio::mutable_buffer mutable_buffer() override
    {
        queue::detail::refuse_mutable("mutable buffer not available for shared text request");
    }

protected:
    const char* text_data() const noexcept { return s_ ? s_->data() : nullptr; }
    size_t text_length() const noexcept { return s_ ? s_->size() : 0; }

    P s_;
};

// The shared text from `offset_` on; never empty.
template <class P>
class request_from_part_shared_string final : public request_from_shared_string<P> {
    using base = request_from_shared_string<P>;

public:
    template <class Callback, class Text>
    request_from_part_shared_string(void* storage_block, const char* arg_marks, Callback&& cb, Text&& text,
                                    size_t offset)
        : base(storage_block, arg_marks, std::forward<Callback>(cb), std::forward<Text>(text)), offset_(offset)
    {
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%lu:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<const void*>(this->text_data()), this->text_length(), offset_,
                                      queue::request_type_name(*this).c_str());
        if (!(this->s_ && this->offset_ < this->s_->size()))
            exceptions_namespace::BUG_exception::raise("assertion failed: %s",
                                                       "this->s_ && this->offset_ < this->s_->size()");
    }
    ~request_from_part_shared_string() override
    {
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: dtor %p:%lu:%lu '%s'", static_cast<void*>(this),
                                      static_cast<const void*>(this->text_data()), this->text_length(), offset_,
                                      queue::request_type_name(*this).c_str());
    }

    boost::asio::const_buffer buffer() const override
    {
        return {this->text_data() + offset_, this->text_length() - offset_};
    }

private:
    size_t offset_;
};

// Bytes inside a block kept alive by one reference to its shared owner.
template <class S, class P>
class request_from_sptr final : public queue::request {
public:
    template <class Callback, class Owner>
    request_from_sptr(void* storage_block, const char* arg_marks, Callback&& cb, Owner&& owner, const void* pointer,
                      size_t length)
        : queue::request(storage_block, std::forward<Callback>(cb)), pointer_(const_cast<void*>(pointer)),
          length_(length), owner_(std::forward<Owner>(owner))
    {
        if (counted())
            S::count_ctor(sizeof(*this) + length_);
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: ctor%s %p:%p:%lu '%s'", static_cast<void*>(this), arg_marks,
                                      static_cast<const void*>(owner_.get()), pointer_, length_,
                                      queue::request_type_name(*this).c_str());
    }
    ~request_from_sptr() override
    {
        if (counted())
            S::count_dtor(sizeof(*this) + length_);
        if (auto h = queue::detail::debug_handle())
            runtime::logging::message(h, "%p: dtor %p:%p:%lu '%s'", static_cast<void*>(this),
                                      static_cast<const void*>(owner_.get()), pointer_, length_,
                                      queue::request_type_name(*this).c_str());
    }

    boost::asio::const_buffer buffer() const override { return {pointer_, length_}; }
    boost::asio::mutable_buffer mutable_buffer() override { return {pointer_, length_}; }

private:
    void* pointer_;
    size_t length_;
    P owner_;
};

// Every kind fits a pooled size class, and the block header keeps it aligned.
template <class T>
inline constexpr bool pooled = sizeof(T) <= queue::cache::max_pooled_size &&
                               alignof(T) <= queue::cache::header_size;
static_assert(pooled<request_with_reserved_size> && pooled<request_from_mutable_data> &&
              pooled<request_from_const_data<output_stat::const_data>> && pooled<request_from_cloned_data> &&
              pooled<request_from_string<output_stat::from_string>> &&
              pooled<request_from_part_shared_string<runtime::sh_string_t>> &&
              pooled<request_from_part_shared_string<std::shared_ptr<const std::string>>> &&
              pooled<request_from_sptr<output_stat::sptr, std::shared_ptr<void>>> &&
              pooled<request_from_sptr<output_stat::sptr, runtime::shared_char_array>>);

// ---- factories ----

namespace detail {
template <class O>
inline constexpr bool is_char_array = std::is_same_v<std::remove_cvref_t<O>, runtime::shared_char_array>;
template <class O>
concept void_owner = !is_char_array<O> && std::is_convertible_v<O, std::shared_ptr<void>>;
template <class O>
concept shared_text = std::is_same_v<std::remove_cvref_t<O>, runtime::sh_string_t> ||
                      std::is_convertible_v<O, std::shared_ptr<const std::string>>;
template <class O>
using text_handle_t = std::conditional_t<std::is_same_v<std::remove_cvref_t<O>, runtime::sh_string_t>,
                                         runtime::sh_string_t, std::shared_ptr<const std::string>>;
}  // namespace detail

template <queue::callback_like C = callback_t>
request_queue make_request_from_cloned_data(const void* data, size_t length, C&& cb = {})
{
    return queue::make_request<request_from_cloned_data>(length, queue::detail::marks<C>(), std::forward<C>(cb), data,
                                                         length);
}
template <queue::callback_like C = callback_t>
request_queue make_request_from_cloned_data(const char* text, C&& cb = {})
{
    return make_request_from_cloned_data(text, std::strlen(text), std::forward<C>(cb));
}

template <queue::callback_like C = callback_t>
request_queue make_request_from_mutable_data(void* data, size_t length, C&& cb = {})
{
    return queue::make_request<request_from_mutable_data>(0, queue::detail::marks<C>(), std::forward<C>(cb), data,
                                                          length);
}
template <queue::callback_like C = callback_t>
request_queue make_request_from_mutable_data(char* text, C&& cb = {})
{
    return make_request_from_mutable_data(static_cast<void*>(text), std::strlen(text), std::forward<C>(cb));
}

template <class S = output_stat::const_data, queue::callback_like C = callback_t>
request_queue make_request_from_const_data(const void* data, size_t length, C&& cb = {})
{
    return queue::make_request<request_from_const_data<S>>(0, queue::detail::marks<C>(), std::forward<C>(cb), data,
                                                           length);
}
template <queue::callback_like C = callback_t>
request_queue make_request_from_const_data(const char* text, C&& cb = {})
{
    return make_request_from_const_data<output_stat::const_data>(text, std::strlen(text), std::forward<C>(cb));
}

// The bytes lie anywhere in the array.
template <class S = output_stat::sptr, class O, queue::callback_like C = callback_t>
    requires detail::is_char_array<O>
request_queue make_request_from_sptr(O&& owner, const void* pointer, size_t length, C&& cb = {})
{
    return queue::make_request<request_from_sptr<S, runtime::shared_char_array>>(
        0, queue::detail::marks<C, O>(), std::forward<C>(cb), std::forward<O>(owner), pointer, length);
}
// The bytes start at the array's start.
template <class S = output_stat::sptr, class O, queue::callback_like C = callback_t>
    requires detail::is_char_array<O>
request_queue make_request_from_sptr(O&& owner, size_t length, C&& cb = {})
{
    const void* start = owner.get();
    return make_request_from_sptr<S>(std::forward<O>(owner), start, length, std::forward<C>(cb));
}
// The bytes start at the owner's address.
template <detail::void_owner O, queue::callback_like C = callback_t>
request_queue make_request_from_sptr(O&& owner, size_t length, C&& cb = {})
{
    const void* start = owner.get();
    return queue::make_request<request_from_sptr<output_stat::sptr, std::shared_ptr<void>>>(
        0, queue::detail::marks<C, O>(), std::forward<C>(cb), std::forward<O>(owner), start, length);
}
template <detail::void_owner O, queue::callback_like C = callback_t>
request_queue make_request_from_sptr(O&& owner, const void* pointer, size_t length, C&& cb = {})
{
    return queue::make_request<request_from_sptr<output_stat::sptr, std::shared_ptr<void>>>(
        0, queue::detail::marks<C, O>(), std::forward<C>(cb), std::forward<O>(owner), pointer, length);
}

template <detail::shared_text O, queue::callback_like C = callback_t>
request_queue make_request_from_shared_string(O&& text, C&& cb = {})
{
    return queue::make_request<request_from_shared_string<detail::text_handle_t<O>>>(
        0, queue::detail::marks<C, O>(), std::forward<C>(cb), std::forward<O>(text));
}
// Raises "assertion failed: %s" unless `offset` lies within the text.
template <detail::shared_text O, queue::callback_like C = callback_t>
request_queue make_request_from_part_shared_string(O&& text, size_t offset, C&& cb = {})
{
    return queue::make_request<request_from_part_shared_string<detail::text_handle_t<O>>>(
        0, queue::detail::marks<C, O>(), std::forward<C>(cb), std::forward<O>(text), offset);
}

template <class S = output_stat::from_string, queue::callback_like C = callback_t>
request_queue make_request_from_string(std::string&& text, C&& cb = {})
{
    return queue::make_request<request_from_string<S>>(0, queue::detail::marks<C>(), std::forward<C>(cb),
                                                       std::move(text));
}

}  // namespace network::impl

namespace network::queue {

// (object name, size in bytes) of every request kind, the queue and the
// input-side objects.
using object_visitor_t = std::function<void(const char*, size_t)>;
void object_sizes(const object_visitor_t& visitor);

}  // namespace network::queue
