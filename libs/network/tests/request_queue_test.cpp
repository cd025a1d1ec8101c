// Transmit requests of every kind and the request queue: bytes, writability,
// callbacks and their failures, statistics, and the queue's operations.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "network/queue/requests.hpp"
#include "runtime/debug/monitoring.hpp"

using network::request_queue;
using network::queue::callback_t;
namespace impl = network::impl;
namespace out = network::transport::stat::output;

namespace {

using strings = std::vector<std::string>;

std::string bytes_of(const request_queue& q)
{
    std::string text;
    q.copy_to(text);
    return text;
}

size_t count_of(const request_queue& q)
{
    size_t n = 0;
    for (auto* r = q.head(); r; r = r->next)
        ++n;
    return n;
}

// Callbacks that record "<name>:<sent>" in call order.
struct recorder_t {
    strings calls;
    callback_t make(const std::string& name)
    {
        return [this, name](bool sent) { calls.push_back(name + (sent ? ":1" : ":0")); };
    }
};

// A one-request queue of `text` with a recording callback.
request_queue text_request(const char* text, recorder_t* rec = nullptr, const char* name = nullptr)
{
    return impl::make_request_from_cloned_data(text, rec ? rec->make(name) : callback_t());
}

request_queue chain(std::initializer_list<const char*> texts)
{
    request_queue q;
    for (const char* t : texts)
        q.append(text_request(t));
    return q;
}

// Raises the monitoring switch for the test's life.
struct monitoring_on_t {
    monitoring_on_t() { runtime::monitoring::stat::enabled_s_ = true; }
    ~monitoring_on_t() { runtime::monitoring::stat::enabled_s_ = false; }
};

}  // namespace

TEST(Requests, EveryFactoryForm)
{
    char writable[] = "mutable";
    static const char constant[] = "constant";
    auto chars = runtime::shared_char_array(new char[5]);
    std::memcpy(chars.get(), "array", 5);
    auto owner = std::make_shared<std::string>("owned block");
    std::shared_ptr<void> void_owner = owner;
    auto std_text = std::make_shared<const std::string>("shared text");
    const runtime::sh_string_t sh_text("runtime text");
    const callback_t cb = [](bool) {};

    struct row_t {
        const char* form;
        std::function<request_queue()> make;
        const char* kind;  // class name of the request made
        std::string bytes;
        bool writable;
    };
    const row_t rows[] = {
        {"alloc", [] { return network::queue::cache::cache::alloc(0); }, "network::impl::request_with_reserved_size",
         "", true},
        {"alloc+cb", [&] { return network::queue::cache::cache::alloc(8, cb); },
         "network::impl::request_with_reserved_size", "", true},
        {"cloned p,n", [] { return impl::make_request_from_cloned_data("abcdef", 3); },
         "network::impl::request_from_cloned_data", "abc", true},
        {"cloned text", [&] { return impl::make_request_from_cloned_data("hello", cb); },
         "network::impl::request_from_cloned_data", "hello", true},
        {"cloned empty", [] { return impl::make_request_from_cloned_data(""); },
         "network::impl::request_from_cloned_data", "", true},
        {"mutable p,n", [&] { return impl::make_request_from_mutable_data(writable, 3); },
         "network::impl::request_from_mutable_data", "mut", true},
        {"mutable text", [&] { return impl::make_request_from_mutable_data(writable, [](bool) {}); },
         "network::impl::request_from_mutable_data", "mutable", true},
        {"const p,n", [] { return impl::make_request_from_const_data(constant, 5); },
         "network::impl::request_from_const_data<network::transport::stat::output::const_data>", "const", false},
        {"const text", [&] { return impl::make_request_from_const_data(constant, cb); },
         "network::impl::request_from_const_data<network::transport::stat::output::const_data>", "constant", false},
        {"const sslin", [] { return impl::make_request_from_const_data<network::stream::stat::sslin>(constant, 2); },
         "network::impl::request_from_const_data<network::stream::stat::sslin>", "co", false},
        {"const sslout",
         [] { return impl::make_request_from_const_data<network::stream::stat::sslout>(constant, 2); },
         "network::impl::request_from_const_data<network::stream::stat::sslout>", "co", false},
        {"sptr array", [&] { return impl::make_request_from_sptr(chars, 5); },
         "network::impl::request_from_sptr<network::transport::stat::output::sptr, std::shared_ptr<char []> >",
         "array", true},
        {"sptr array sslout", [&] { return impl::make_request_from_sptr<network::stream::stat::sslout>(chars, 4, cb); },
         "network::impl::request_from_sptr<network::stream::stat::sslout, std::shared_ptr<char []> >", "arra", true},
        {"sptr array p,n sslout",
         [&] { return impl::make_request_from_sptr<network::stream::stat::sslout>(chars, chars.get() + 2, 3, cb); },
         "network::impl::request_from_sptr<network::stream::stat::sslout, std::shared_ptr<char []> >", "ray", true},
        {"sptr void", [&] { return impl::make_request_from_sptr(void_owner, 0); },
         "network::impl::request_from_sptr<network::transport::stat::output::sptr, std::shared_ptr<void> >", "",
         true},
        {"sptr void p,n", [&] { return impl::make_request_from_sptr(void_owner, owner->data() + 6, 5); },
         "network::impl::request_from_sptr<network::transport::stat::output::sptr, std::shared_ptr<void> >",
         "block", true},
        {"shared std", [&] { return impl::make_request_from_shared_string(std_text); },
         "network::impl::request_from_shared_string<std::shared_ptr<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const> >",
         "shared text", false},
        {"shared runtime", [&] { return impl::make_request_from_shared_string(sh_text, cb); },
         "network::impl::request_from_shared_string<runtime::sh_string_t>", "runtime text", false},
        {"part std", [&] { return impl::make_request_from_part_shared_string(std_text, 7); },
         "network::impl::request_from_part_shared_string<std::shared_ptr<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const> >",
         "text", false},
        {"part runtime", [&] { return impl::make_request_from_part_shared_string(sh_text, 11, cb); },
         "network::impl::request_from_part_shared_string<runtime::sh_string_t>", "t", false},
        {"string", [] { return impl::make_request_from_string(std::string("moved")); },
         "network::impl::request_from_string<network::transport::stat::output::from_string>", "moved", true},
        {"string sslin", [] { return impl::make_request_from_string<network::stream::stat::sslin>("in"); },
         "network::impl::request_from_string<network::stream::stat::sslin>", "in", true},
        {"string sslout", [&] { return impl::make_request_from_string<network::stream::stat::sslout>("out", cb); },
         "network::impl::request_from_string<network::stream::stat::sslout>", "out", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        request_queue q = row.make();
        ASSERT_EQ(count_of(q), 1u);
        ASSERT_EQ(q.head(), q.tail());
        auto* r = q.head();
        EXPECT_EQ(r->storage, static_cast<void*>(r));
        EXPECT_EQ(network::queue::request_type_name(*r), row.kind);
        EXPECT_EQ(std::string(r->data(), r->size()), row.bytes);
        if (row.writable) {
            const auto view = r->mutable_buffer();
            EXPECT_EQ(view.data(), r->buffer().data());
            EXPECT_EQ(view.size(), r->size());
        } else {
            EXPECT_THROW(r->mutable_buffer(), exceptions_namespace::BUG_exception::shell);
        }
    }
    EXPECT_EQ(owner.use_count(), 2) << "every request dropped its owner reference";
    EXPECT_EQ(std_text.use_count(), 1);
    EXPECT_EQ(sh_text.use_count(), 1);
}

TEST(Requests, ReferencesAndCopies)
{
    char writable[] = "abc";
    auto cloned = impl::make_request_from_cloned_data(writable, 3);
    auto referenced = impl::make_request_from_mutable_data(writable, 3);
    EXPECT_NE(cloned.head()->data(), writable);
    EXPECT_EQ(referenced.head()->data(), writable);
    referenced.head()->mutable_data()[0] = 'X';
    EXPECT_EQ(std::string(writable), "Xbc");
    EXPECT_EQ(bytes_of(cloned), "abc");

    // A moved shared text is taken over, a copied one gains a reference.
    auto text = std::make_shared<const std::string>("t");
    {
        auto copied = impl::make_request_from_shared_string(text);
        EXPECT_EQ(text.use_count(), 2);
        auto moved = impl::make_request_from_shared_string(std::move(text));
        EXPECT_FALSE(text);
    }
}

TEST(Requests, ReservedSizeCommitAndConsume)
{
    auto q = network::queue::cache::cache::alloc(10);
    auto* r = static_cast<impl::request_with_reserved_size*>(q.head());
    char* const start = r->mutable_data();
    EXPECT_EQ(r->capacity(), 10u);
    EXPECT_EQ(r->size(), 0u);
    std::memcpy(r->mutable_data() + r->size(), "hello", 5);
    r->commit(5);
    r->consume(2);
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ(r->data(), start + 2);
    EXPECT_EQ(bytes_of(q), "llo");
    EXPECT_EQ(r->room(), 5u);
    // Writing past the capacity or consuming past the data is refused.
    EXPECT_THROW(r->commit(6), exceptions_namespace::BUG_exception::shell);
    EXPECT_THROW(r->consume(4), exceptions_namespace::BUG_exception::shell);
    EXPECT_EQ(bytes_of(q), "llo");
}

TEST(Requests, PartOffsetMustLieInsideTheText)
{
    auto text = std::make_shared<const std::string>("abc");
    EXPECT_EQ(bytes_of(impl::make_request_from_part_shared_string(text, 2)), "c");
    const std::shared_ptr<const std::string> empty = std::make_shared<const std::string>(), none;
    const std::pair<const std::shared_ptr<const std::string>*, size_t> refused[] = {
        {&text, 3}, {&text, 100}, {&empty, 0}, {&none, 0}};
    for (const auto& [source, offset] : refused) {
        bool called = false;
        try {
            auto q = impl::make_request_from_part_shared_string(*source, offset, [&](bool) { called = true; });
            ADD_FAILURE() << "offset " << offset << " accepted";
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            EXPECT_STREQ(e.what(), "assertion failed: this->s_ && this->offset_ < this->s_->size()");
        }
        EXPECT_FALSE(called) << "a request that was never built reports nothing";
    }
    EXPECT_EQ(text.use_count(), 1) << "the half-built request dropped its reference";
}

TEST(Requests, CallbacksReportTheSentFlag)
{
    recorder_t rec;
    {
        request_queue q = text_request("a", &rec, "unsent");
        q.append(text_request("b", &rec, "sent"));
        q.append(text_request("c"));
        q.head()->next->mark_sent();
        q.head()->next->mark_sent();
        EXPECT_TRUE(q.head()->has_callback());
        EXPECT_FALSE(q.tail()->has_callback());
    }
    EXPECT_EQ(rec.calls, (strings{"unsent:0", "sent:1"}));
}

TEST(Requests, SetAndTakeCallbacks)
{
    recorder_t rec;
    {
        request_queue a = text_request("a", &rec, "first");
        request_queue b = text_request("b");
        request_queue c = text_request("c");
        a.head()->set_callback(rec.make("replaced"));
        const callback_t copy = rec.make("copied");
        c.head()->set_callback(copy);
        b.head()->take_callback(*a.head());
        EXPECT_FALSE(a.head()->has_callback());
        EXPECT_TRUE(b.head()->has_callback());
        // Taking from a request without a callback leaves both without one.
        c.head()->take_callback(*a.head());
        EXPECT_FALSE(c.head()->has_callback());
        EXPECT_FALSE(a.head()->has_callback());
        b.head()->mark_sent();
    }
    EXPECT_EQ(rec.calls, (strings{"replaced:1"}));
}

TEST(Requests, FailingCallbacksAreLoggedAndTheQueueGoesOn)
{
    strings calls;
    log_capture capture;
    {
        request_queue q = impl::make_request_from_cloned_data("1", [&](bool) { calls.push_back("first"); });
        q.append(impl::make_request_from_cloned_data("2", [&](bool) {
            calls.push_back("second");
            throw std::runtime_error("callback broke");
        }));
        q.append(impl::make_request_from_cloned_data("3", [&](bool) { calls.push_back("third"); }));
    }
    EXPECT_EQ(calls, (strings{"first", "second", "third"}));
    // The cause follows on its own line, as every " because of " does.
    auto failures = [](const log_capture& capture) {
        strings causes;
        const auto records = capture.records();
        for (size_t i = 0; i + 1 < records.size(); ++i)
            if (records[i].text == "Request callback handler has failed because of ") {
                EXPECT_EQ(records[i].subsystem, "Network");
                causes.push_back(records[i + 1].text);
            }
        return causes;
    };
    EXPECT_EQ(failures(capture), strings{"\\ callback broke"});

    // Something that is no std::exception is logged as a general error.
    log_capture other;
    { auto q = impl::make_request_from_cloned_data("x", [](bool) { throw 42; }); }
    EXPECT_EQ(failures(other), strings{"\\ general error"});
}

TEST(Requests, StatisticsFollowTheSwitchAtConstruction)
{
    const uint64_t ctors = out::cloned_data::ctors, dtors = out::cloned_data::dtors;
    const uint64_t size = out::cloned_data::size;
    {
        monitoring_on_t on;
        auto q = impl::make_request_from_cloned_data("12345");
        EXPECT_EQ(out::cloned_data::ctors, ctors + 1);
        EXPECT_EQ(out::cloned_data::size, size + sizeof(impl::request_from_cloned_data) + 5);
    }
    EXPECT_EQ(out::cloned_data::dtors, dtors + 1);
    EXPECT_EQ(out::cloned_data::size, size);

    // Built with the switch off, destroyed with it on: not counted either.
    auto q = impl::make_request_from_cloned_data("x");
    monitoring_on_t on;
    q.clear();
    EXPECT_EQ(out::cloned_data::ctors, ctors + 1);
    EXPECT_EQ(out::cloned_data::dtors, dtors + 1);

    // A part request counts as a shared string of the whole text.
    const uint64_t shared_size = out::shared_string::size;
    auto text = std::make_shared<const std::string>("0123456789");
    auto part = impl::make_request_from_part_shared_string(text, 4);
    EXPECT_EQ(out::shared_string::size,
              shared_size + sizeof(impl::request_from_shared_string<std::shared_ptr<const std::string>>) + 10);
    part.clear();
    EXPECT_EQ(out::shared_string::size, shared_size);
}

// With the request debug switch, each request logs its construction with the
// forms its callback and owner came in ("&c" copied, "&&" moved) and its end.
TEST(Requests, DebugLinesNameTheArgumentForms)
{
    network::queue::cache::debug = true;
    log_capture capture;
    const callback_t cb = [](bool) {};
    auto text = std::make_shared<const std::string>("shared");
    std::vector<request_queue> kept;  // distinct addresses: the log folds repeated lines
    kept.push_back(network::queue::cache::cache::alloc(4));
    kept.push_back(network::queue::cache::cache::alloc(4, cb));
    kept.push_back(impl::make_request_from_const_data("k", cb));
    kept.push_back(impl::make_request_from_shared_string(text, [](bool) {}));
    kept.push_back(impl::make_request_from_shared_string(std::shared_ptr<const std::string>(text), cb));
    kept.push_back(impl::make_request_from_part_shared_string(text, 2));
    kept.front().head()->mark_sent();
    kept.clear();
    network::queue::cache::debug = false;

    strings lines;
    for (const auto& line : capture.texts()) {
        if (line.rfind("cache: ", 0) == 0)
            continue;
        // "0x...: ctor&c 0x...:4 'name'" without the addresses.
        std::string shape;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 2, "0x") == 0) {
                shape += "P";
                for (i += 2; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
                }
                --i;
            } else {
                shape += line[i];
            }
        }
        lines.push_back(shape);
    }
    const std::string reserved = "'network::impl::request_with_reserved_size'";
    const std::string constant = "'network::impl::request_from_const_data<network::transport::stat::output::const_data>'";
    const std::string shared =
        "'network::impl::request_from_shared_string<std::shared_ptr<std::__cxx11::basic_string<char, "
        "std::char_traits<char>, std::allocator<char> > const> >'";
    const std::string part =
        "'network::impl::request_from_part_shared_string<std::shared_ptr<std::__cxx11::basic_string<char, "
        "std::char_traits<char>, std::allocator<char> > const> >'";
    const strings expected = {
        "P: ctor&& P:4 " + reserved,
        "P: ctor&c P:4 " + reserved,
        "P: ctor&c P:1 +callback " + constant,
        "P: ctor&&&c P:6 " + shared,
        "P: ctor&c&& P:6 " + shared,
        "P: ctor&&&c P:6 " + shared,
        "P: ctor&&&c P:6:2 " + part,
        "P: marked as send " + reserved,
        "P: dtor P:0 " + reserved,
        "P: dtor P:0 " + reserved,
        "P: dtor P:1 +callback " + constant,
        "P: dtor P:6 " + shared,
        "P: dtor P:6 " + shared,
        "P: dtor P:6:2 " + part,
        "P: dtor P:6 " + shared,
    };
    EXPECT_EQ(lines, expected);
}

TEST(Requests, ObjectSizes)
{
    strings names;
    network::queue::object_sizes([&](const char* name, size_t size) {
        names.push_back(name);
        EXPECT_GT(size, 0u) << name;
    });
    EXPECT_EQ(names, (strings{"ZVCP: queue", "ZVCP: output cloned", "ZVCP: output const", "ZVCP: output mutable",
                              "ZVCP: output sh_string", "ZVCP: output partial string", "ZVCP: output sh_buffer",
                              "ZVCP: output string", "ZVCP: output reserved", "ZVCP: input buffer",
                              "ZVCP: input shared"}));
    EXPECT_THROW(network::queue::object_sizes({}), std::bad_function_call);
}

// ---- the queue ----

TEST(RequestQueue, AppendAndSpliceFront)
{
    struct case_t {
        const char* name;
        std::initializer_list<const char*> left, right;
        bool front;
        const char* expected;
    } cases[] = {
        {"append", {"a", "b"}, {"c", "d"}, false, "abcd"},
        {"splice_front", {"a", "b"}, {"c", "d"}, true, "cdab"},
        {"append empty", {"a"}, {}, false, "a"},
        {"splice empty", {"a"}, {}, true, "a"},
        {"append to empty", {}, {"c", "d"}, false, "cd"},
        {"splice onto empty", {}, {"c", "d"}, true, "cd"},
        {"both empty", {}, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_queue left = chain(c.left), right = chain(c.right);
        auto* right_head = right.head();
        c.front ? left.splice_front(std::move(right)) : left.append(std::move(right));
        EXPECT_TRUE(right.empty());
        EXPECT_EQ(right.head(), nullptr);
        EXPECT_EQ(right.tail(), nullptr);
        EXPECT_EQ(bytes_of(left), c.expected);
        if (c.left.size() == 0 && right_head) {
            EXPECT_EQ(left.head(), right_head);
        }
        if (!left.empty()) {
            EXPECT_EQ(left.tail()->next, nullptr);
        }
        EXPECT_EQ(left.total_size(), std::strlen(c.expected));
    }
}

TEST(RequestQueue, PopFront)
{
    request_queue q = chain({"a", "b"});
    request_queue first = q.pop_front();
    EXPECT_EQ(bytes_of(first), "a");
    EXPECT_EQ(first.head()->next, nullptr);
    EXPECT_EQ(bytes_of(q), "b");
    request_queue second = q.pop_front();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.head(), nullptr);
    EXPECT_EQ(q.tail(), nullptr);
    EXPECT_TRUE(q.pop_front().empty());
    q.append(std::move(second));
    EXPECT_EQ(bytes_of(q), "b");
}

TEST(RequestQueue, TotalSizeAndCopyTo)
{
    EXPECT_EQ(request_queue().total_size(), 0u);
    EXPECT_EQ(chain({"abc", "", "defgh"}).total_size(), 8u);
    std::string text = "old contents";
    chain({"ab", "", "c"}).copy_to(text);
    EXPECT_EQ(text, "abc");
    request_queue().copy_to(text);
    EXPECT_EQ(text, "");
}

TEST(RequestQueue, MovesEndRequestsOnce)
{
    recorder_t rec;
    {
        request_queue a = text_request("a", &rec, "a");
        request_queue& same = a;
        a = std::move(same);
        EXPECT_TRUE(rec.calls.empty()) << "self move-assignment runs nothing";
        EXPECT_EQ(bytes_of(a), "a");

        request_queue b = text_request("b", &rec, "b");
        a = std::move(b);  // a's own request ends here
        EXPECT_EQ(rec.calls, (strings{"a:0"}));
        EXPECT_TRUE(b.empty());
        request_queue c(std::move(a));
        EXPECT_TRUE(a.empty());
        a.append(text_request("reused"));
        EXPECT_EQ(bytes_of(c), "b");
    }
    EXPECT_EQ(rec.calls, (strings{"a:0", "b:0"}));
}

TEST(RequestQueue, CloneCopiesBytesWithoutCallbacks)
{
    recorder_t rec;
    {
        request_queue source = text_request("ab", &rec, "1");
        source.append(impl::make_request_from_cloned_data(""));
        source.append(text_request("c", &rec, "2"));
        request_queue copy = request_queue::clone(source);
        EXPECT_EQ(count_of(copy), 3u);
        EXPECT_EQ(bytes_of(copy), "abc");
        for (auto* r = copy.head(); r; r = r->next) {
            EXPECT_FALSE(r->has_callback());
        }
        EXPECT_NE(copy.head()->data(), source.head()->data());
        copy.clear();
        EXPECT_TRUE(rec.calls.empty());
    }
    EXPECT_EQ(rec.calls, (strings{"1:0", "2:0"}));
}

TEST(RequestQueue, ExtractCallbacks)
{
    recorder_t rec;
    request_queue source = text_request("a", &rec, "1");
    source.append(text_request("b"));
    source.append(text_request("c", &rec, "3"));
    request_queue carriers = request_queue::extract_callbacks(source);
    EXPECT_EQ(count_of(carriers), 2u);
    EXPECT_EQ(carriers.total_size(), 0u);
    EXPECT_EQ(bytes_of(source), "abc");
    carriers.tail()->mark_sent();
    source.clear();
    EXPECT_TRUE(rec.calls.empty());
    carriers.clear();
    EXPECT_EQ(rec.calls, (strings{"1:0", "3:1"}));
}
