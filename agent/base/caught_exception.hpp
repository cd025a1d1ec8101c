#pragma once
// How a worker thread takes what a job threw, to hand it to the io thread.
//
// An exception read on one thread and released on another must be owned by
// one thread at a time. Inside a catch the runtime holds its own reference to
// the exception and drops it only when the catch ends, on the catching
// thread; a handler posted from inside the catch, or a copy of the pointer
// kept by the worker, could so release the exception while the io thread
// still reads it. The pointer returned here is the exception's only
// reference: move it into the posted handler and keep no copy.
//
//   std::exception_ptr error = caught_exception([&] { result = job(); });
//   boost::asio::post(io, [error = std::move(error), ...] { ... });

#include <exception>
#include <type_traits>
#include <utility>

// Runs `body` and returns what it threw, or null when it returned. With a
// `Caught` type only exceptions of that family are taken; any other leaves
// as thrown.
template <typename Caught = void, typename Body>
std::exception_ptr caught_exception(Body&& body)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<Caught>) {
        try {
            std::forward<Body>(body)();
        } catch (...) {
            error = std::current_exception();
        }
    } else {
        try {
            std::forward<Body>(body)();
        } catch (const Caught&) {
            error = std::current_exception();
        }
    }
    return error;
}
