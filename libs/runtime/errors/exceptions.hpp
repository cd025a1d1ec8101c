#pragma once
// The runtime's error objects: an immutable heap exception (message, reason,
// call stack) thrown inside a small copyable shell that only shares it.
//
//   ZV_EXCEPTION_CLASS(my_exception, exceptions::impl::exception)
//   my_exception::raise("bad value %d", v);              // throws my_exception::shell
//   catch (const exceptions::impl::exception::shell& s) { s.impl->reason ... }

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "runtime/debug/callstack.hpp"

#define ZV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace runtime {
class mbuf_t;

// Appends " because of " and `cause`: the one wording by which messages chain
// their cause, and on which the log output splits them.
void append_because(std::string& text, const char* cause);
}  // namespace runtime

namespace exceptions {

// "general error": logged where no exception is at hand.
extern const char* const EX_general_error;

namespace impl {

// Names the dynamic class of the object that contains it (demangled, cached).
class type_t {
public:
    type_t() = default;
    type_t(const type_t&) : name_(nullptr) {}
    type_t& operator=(const type_t&) { return *this; }
    virtual ~type_t();

    const char* name() const;

private:
    mutable std::atomic<runtime::mbuf_t*> name_{nullptr};
};

class exception : public std::exception, public type_t {
public:
    exception() = default;
    explicit exception(const std::shared_ptr<impl::exception>& cause) : reason(cause) {}
    exception(const exception&) = delete;
    exception& operator=(const exception&) = delete;
    ~exception() override = 0;

    // The message; else the reason's text; else "NO REASON". Never null.
    const char* what() const noexcept override;

    // Debug dump, one line: class, address, message, reason's address and
    // stack depth. A `level` above 0 numbers the line and dumps the reason
    // chain at the following levels.
    void dump(const char* prefix = nullptr, int level = 0, std::FILE* to = stdout) const;

    std::unique_ptr<exceptions::callstack_t> stack;
    std::shared_ptr<impl::exception> reason;
    std::string message;

    class shell;
};

class exception::shell : public std::exception, public type_t {
public:
    // Throw side: takes the new exception over, captures the stack (the first
    // recorded frame is the thrower), then formats the message.
    shell(std::shared_ptr<impl::exception>&& carried, const char* format, va_list args);
    shell(const shell& other) noexcept : std::exception(other), type_t(other), impl(other.impl) {}
    shell(shell&& other) noexcept : std::exception(other), type_t(other), impl(std::move(other.impl)) {}
    shell& operator=(const shell&) = default;
    shell& operator=(shell&&) = default;
    ~shell() override = 0;

    // The carried exception's text; "NOTHING: I am cloned shell." when empty.
    const char* what() const noexcept override;

    // Debug dump: class, own and carried addresses; `deep` adds the carried
    // exception's chain from level 2.
    void dump(const char* prefix = nullptr, bool deep = false, std::FILE* to = stdout) const;

    std::shared_ptr<impl::exception> impl;
};

}  // namespace impl

// Text shown for any caught standard exception (bad_alloc with the process's
// memory figures; "bad_weak_ptr" texts replaced). Writes `out` and returns it.
const std::string& std_exception_text(std::string& out, const std::exception& e);
std::string std_exception_text(const std::exception& e);

}  // namespace exceptions

// Declares exception class X derived from BASE, with its twin X::shell derived
// from BASE::shell and the throwers X::raise and X::raise_because.
#define ZV_EXCEPTION_CLASS(X, BASE)                                                        \
    class X : public BASE {                                                                \
    public:                                                                                \
        using base_type = BASE;                                                            \
        using base_type::base_type;                                                        \
        ~X() override = default;                                                           \
        class shell : public BASE::shell {                                                 \
        public:                                                                            \
            using base_shell = BASE::shell;                                                \
            using base_shell::base_shell;                                                  \
            shell(const shell&) = default;                                                 \
            shell(shell&&) = default;                                                      \
            ~shell() override = default;                                                   \
        };                                                                                 \
        [[noreturn]] static void raise(const char* format, ...) ZV_PRINTF(1, 2)            \
        {                                                                                  \
            va_list args;                                                                  \
            va_start(args, format);                                                        \
            shell local(std::make_shared<X>(), format, args);                              \
            va_end(args);                                                                  \
            throw shell(local);                                                            \
        }                                                                                  \
        [[noreturn]] static void raise_because(const ::exceptions::impl::exception::shell& cause, \
                                               const char* format, ...) ZV_PRINTF(2, 3)    \
        {                                                                                  \
            va_list args;                                                                  \
            va_start(args, format);                                                        \
            shell local(std::make_shared<X>(cause.impl), format, args);                    \
            va_end(args);                                                                  \
            throw shell(local);                                                            \
        }                                                                                  \
    }

namespace exceptions_namespace {
ZV_EXCEPTION_CLASS(BUG_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(invalid_time_unit_exception, BUG_exception);
ZV_EXCEPTION_CLASS(timestamp_format_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(number_format_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(parse_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(quoted_format_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(api_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(sync_exception, api_exception);
ZV_EXCEPTION_CLASS(mutex_exception, sync_exception);
ZV_EXCEPTION_CLASS(condvar_exception, sync_exception);
ZV_EXCEPTION_CLASS(spinlock_exception, sync_exception);
ZV_EXCEPTION_CLASS(lwp_exception, api_exception);
ZV_EXCEPTION_CLASS(logger_create_exception, api_exception);
ZV_EXCEPTION_CLASS(io_error_exception, api_exception);
ZV_EXCEPTION_CLASS(open_io_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(creat_io_error_exception, open_io_error_exception);
ZV_EXCEPTION_CLASS(read_io_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(eof_io_exception, read_io_error_exception);
ZV_EXCEPTION_CLASS(write_io_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(close_io_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(remove_io_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(noent_exception, io_error_exception);
ZV_EXCEPTION_CLASS(dir_create_exception, io_error_exception);
ZV_EXCEPTION_CLASS(invalid_io_range_exception, io_error_exception);
ZV_EXCEPTION_CLASS(compress_exception, io_error_exception);
ZV_EXCEPTION_CLASS(brotli_exception, compress_exception);
ZV_EXCEPTION_CLASS(zstream_error_exception, io_error_exception);
ZV_EXCEPTION_CLASS(hash_exception, api_exception);
ZV_EXCEPTION_CLASS(base64_exception, api_exception);
ZV_EXCEPTION_CLASS(gost_key_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(gost_cert_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(bignum_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(zrvar_exception, exceptions::impl::exception);
ZV_EXCEPTION_CLASS(regex_exception, exceptions::impl::exception);
}  // namespace exceptions_namespace

namespace runtime::security::aes::exceptions_namespace {
ZV_EXCEPTION_CLASS(crypt_exception, ::exceptions_namespace::api_exception);
}
namespace runtime::security::gost::locals::exceptions_namespace {
ZV_EXCEPTION_CLASS(gost_crypt_exception, ::exceptions_namespace::api_exception);
}
