// Products over real components and real worker threads, with gate
// components that hold a job until the test releases it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/update/product.hpp"
#include "frame/app/error_category.hpp"
#include "kernel_hold.hpp"
#include "update_fixture.hpp"

using namespace update_test;
using qe::update::component_factory_t;
using qe::update::component_t;
using qe::update::product_t;

namespace {

// A component whose scans count their runs and, when asked, wait until the
// worker thread is interrupted or the test opens the gate (neither wait is
// an interruption point); it can also fail its scans.
class gate_component_t : public component_t {
public:
    explicit gate_component_t(std::string name) : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    bool reconfigure(const zv::QEAgentConfig&) override { return reconfigure_result; }
    void serialize(qe::cache::ComponentState& state) const override { state.set_name(name_); }
    void deserialize(const qe::cache::ComponentState& state) override { deserialized.push_back(state.file_states_size()); }
    bool is_configured() const override { return true; }
    std::vector<std::string> committed_names() const override { return {}; }
    bool verify() override
    {
        scan();
        return verify_result;
    }
    void start_update() override { scan(); }
    void propose_update(const std::vector<qe::update::file_state_t>&, std::vector<char>&, zv::InstallRequest&) override
    {
        ++proposals;
    }
    void rollback() override { ++rollbacks; }
    void commit() override { ++commits; }

    std::atomic<bool> hold{false}, open{false}, entered{false};
    std::atomic<int> scans{0};
    bool verify_result = true, reconfigure_result = false, fail = false;
    int proposals = 0, rollbacks = 0, commits = 0;
    std::vector<int> deserialized;

private:
    void scan()
    {
        ++scans;
        entered = true;
        while (hold && !open && !boost::this_thread::interruption_requested())
            std::this_thread::yield();
        if (fail)
            throw boost::system::system_error(zv::make_error_code(zv::EC_BAD_CONFIG));
    }
    std::string name_;
};

class product_test : public logged_test {
protected:
    std::shared_ptr<gate_component_t> gate(product_t& p, const std::string& name)
    {
        auto g = std::make_shared<gate_component_t>(name);
        p.add_component(g);
        return g;
    }
    // Runs the io_context until `done` holds (a few seconds at most).
    template <class Predicate>
    bool run_until(Predicate done)
    {
        for (int i = 0; i < 5000 && !done(); ++i) {
            io.restart();
            io.poll();
            if (!done())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    product_t::callback_t record(std::vector<std::string>& calls, const std::string& tag)
    {
        return [&calls, tag](const boost::system::error_code& ec) { calls.push_back(tag + ":" + std::to_string(ec.value())); };
    }

    boost::asio::io_context io;
};

TEST_F(product_test, ProductsFollowTheConfiguredPaths)
{
    struct row_t {
        const char* what;
        std::vector<std::string> set;  // fields to set
        std::vector<std::string> expected;  // "product: components"
    };
    const std::vector<row_t> table{
        {"nothing configured", {}, {}},
        {"engine and anti-spam databases", {"core_engine_path", "antispam_dir"},
         {"10-zrvbases: engine", "20-zrvunix: antispam"}},
        {"everything", {"virus_base_dir", "core_engine_path", "zvs_dir", "antispam_core_path", "antispam_dir"},
         {"10-zrvbases: vdb engine", "20-zrvunix: zvs antispam core antispam"}},
        {"web databases only", {"zvs_dir"}, {"20-zrvunix: zvs"}},
    };
    for (const auto& row : table) {
        zv::QEAgentConfig config;
        for (const auto& field : row.set) {
            const auto* f = config.GetDescriptor()->FindFieldByName(field);
            ASSERT_NE(f, nullptr) << field;
            config.GetReflection()->SetString(&config, f, "/some/path");
        }
        auto products = qe::update::make_products(io, config);
        std::vector<std::string> got;
        for (const auto& p : products) {
            std::string line = p->name() + ":";
            for (const auto& c : p->components()) {
                line += " " + c->name();
                EXPECT_FALSE(c->is_configured()) << row.what;
            }
            got.push_back(line);
        }
        EXPECT_EQ(got, row.expected) << row.what;
        EXPECT_TRUE(qe::update::same_products(products, qe::update::make_products(io, config))) << row.what;
    }
    zv::QEAgentConfig a, b;
    a.set_zvs_dir("/z");
    b.set_antispam_dir("/z");
    EXPECT_FALSE(qe::update::same_products(qe::update::make_products(io, a), qe::update::make_products(io, b)));
    b.set_zvs_dir("/z");
    EXPECT_FALSE(qe::update::same_products(qe::update::make_products(io, a), qe::update::make_products(io, b)));
}

TEST_F(product_test, ReconfigureAsksEveryComponent)
{
    auto p = std::make_shared<product_t>(io, "20-zrvunix");
    auto a = gate(*p, "zvs"), b = gate(*p, "antispam core"), c = gate(*p, "antispam");
    a->reconfigure_result = true;
    c->reconfigure_result = true;
    EXPECT_TRUE(p->reconfigure(zv::QEAgentConfig()));
    EXPECT_EQ(lines_with("needs reconfiguration"),
              (std::vector<std::string>{"Debug: Product 20-zrvunix, component zvs needs reconfiguration",
                                        "Debug: Product 20-zrvunix, component antispam needs reconfiguration"}));
    a->reconfigure_result = c->reconfigure_result = false;
    EXPECT_FALSE(p->reconfigure(zv::QEAgentConfig()));
}

TEST_F(product_test, VerificationStopsAtTheFirstDifference)
{
    // vdb differs from its (empty) committed list; the engine path is a link,
    // which fails when read: it must not be read.
    ::mkdir((scratch / "vdb").c_str(), 0755);
    put_file(scratch / "vdb/a.vdb", "A");
    put_file(scratch / "real.dll", "E");
    ASSERT_EQ(::symlink((scratch / "real.dll").c_str(), (scratch / "zarvo32.dll").c_str()), 0);
    zv::QEAgentConfig config;
    config.set_virus_base_dir(scratch / "vdb");
    config.set_core_engine_path(scratch / "zarvo32.dll");
    auto products = qe::update::make_products(io, config);
    ASSERT_EQ(products.size(), 1u);
    auto& p = *products[0];
    p.reconfigure(config);
    std::vector<std::string> calls;
    p.verify(record(calls, "verify"));
    ASSERT_TRUE(run_until([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"verify:0"});
    EXPECT_EQ(p.revision(), 100u);
    EXPECT_EQ(p.need_revision(), 100u);
    EXPECT_EQ(lines_with("Debug: Component \"vdb\" files verification failed").size(), 1u);
    EXPECT_EQ(lines_with("Debug: Resetting revision for product \"10-zrvbases\"").size(), 1u);
    EXPECT_TRUE(lines_with("Cannot check component \"engine\"").empty());
    EXPECT_EQ(lines_with("Notice: Verify state of product \"10-zrvbases\"").size(), 1u);
}

TEST_F(product_test, AComponentThatCannotBeReadFailsOnlyItsProduct)
{
    auto p = std::make_shared<product_t>(io, "10-zrvbases");
    auto g = gate(*p, "vdb");
    g->fail = true;
    std::vector<std::string> calls;
    p->start_update(7, record(calls, "start"));
    p->verify(record(calls, "verify"));
    ASSERT_TRUE(run_until([&] { return calls.size() == 2; }));
    const std::string code = std::to_string(zv::EC_BAD_CONFIG);
    EXPECT_EQ(calls, (std::vector<std::string>{"start:" + code, "verify:" + code}));
    EXPECT_EQ(lines_with("Error: Product \"10-zrvbases\" update failed: ").size(), 1u);
    EXPECT_EQ(lines_with("Error: Product \"10-zrvbases\" state verification failed: ").size(), 1u);
    EXPECT_EQ(p->revision(), 1u);
}

TEST_F(product_test, JobsRunOneAtATimeInOrder)
{
    auto p = std::make_shared<product_t>(io, "10-zrvbases");
    auto g = gate(*p, "vdb");
    g->hold = true;
    std::vector<std::string> calls;
    p->verify([&](const boost::system::error_code&) {
        // The second job has started before this callback runs.
        calls.push_back("first, scans " + std::to_string(g->scans.load()));
    });
    p->verify(record(calls, "second"));
    ASSERT_TRUE(run_until([&] { return g->entered.load(); }));
    EXPECT_EQ(g->scans, 1);
    g->open = true;
    ASSERT_TRUE(run_until([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls[0].substr(0, 5), "first");
    EXPECT_EQ(calls[1], "second:0");
}

TEST_F(product_test, StopJoinsTheRunningJobAndDropsTheQueue)
{
    auto p = std::make_shared<product_t>(io, "10-zrvbases");
    auto g = gate(*p, "vdb");
    g->hold = true;
    std::vector<std::string> calls;
    p->start_update(5, record(calls, "start"));
    p->verify(record(calls, "verify"));
    ASSERT_TRUE(run_until([&] { return g->entered.load(); }));
    // The gate returns normally once interrupted: its completion is posted
    // but belongs to the dropped queue.
    p->stop();
    EXPECT_EQ(g->rollbacks, 1);
    EXPECT_EQ(lines_with("Debug: Stopping update of product \"10-zrvbases\"").size(), 1u);
    EXPECT_EQ(lines_with("Notice: Product \"10-zrvbases\" update rolled back").size(), 1u);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(g->scans, 1);
    EXPECT_FALSE(p->is_failed());

    // The worker takes new jobs afterwards.
    g->hold = false;
    p->verify(record(calls, "after"));
    ASSERT_TRUE(run_until([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"after:0"});
}

TEST_F(product_test, StopInterruptsADirectoryScan)
{
    ::mkdir((scratch / "zvs").c_str(), 0755);
    put_file(scratch / "zvs/a.zvs", "A");
    zv::QEAgentConfig config;
    config.set_zvs_dir(scratch / "zvs");
    auto p = std::make_shared<product_t>(io, "20-zrvunix");
    auto g = gate(*p, "first");
    g->hold = true;
    auto zvs = component_factory_t::create_zvs();
    zvs->reconfigure(config);
    p->add_component(zvs);
    std::vector<std::string> calls;
    p->start_update(9, record(calls, "start"));
    ASSERT_TRUE(run_until([&] { return g->entered.load(); }));
    p->stop();  // the gate lets go on the interruption; the scan then ends at its first entry
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lines_with("Debug: Product \"20-zrvunix\" worker thread was interrupted").size(), 1u);
    EXPECT_TRUE(lines_with("Starting update of component \"zvs\"").size() == 1u);
}

TEST_F(product_test, AJobHeldInTheKernelHoldsUpNoStop)
{
    kernel_hold_t held(&product_t::async_worker_t::set_before_job_for_tests);
    auto p = std::make_shared<product_t>(io, "10-zrvbases", std::chrono::milliseconds(50));
    auto g = gate(*p, "vdb");
    std::vector<std::string> calls;
    p->start_update(5, record(calls, "start"));
    EXPECT_TRUE(held.returns_while_held([&] { p->stop(); }));
    // The components stay the held job's until it ends.
    EXPECT_EQ(g->rollbacks, 0);
    EXPECT_EQ(lines_with("Notice: Product \"10-zrvbases\" update rolled back").size(), 1u);
    // A job asked meanwhile starts once the held one has ended and the
    // components are rolled back; the held one's completion is never posted.
    product_t::async_worker_t::set_before_job_for_tests({});
    p->verify([&](const boost::system::error_code& ec) {
        calls.push_back("verify:" + std::to_string(ec.value()) + ", rollbacks " + std::to_string(g->rollbacks));
    });
    {
        const auto work = boost::asio::make_work_guard(io);
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(g->scans, 0);
    held.release();
    ASSERT_TRUE(run_until([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string>{"verify:0, rollbacks 1"});
    EXPECT_EQ(g->scans, 2);
}

TEST_F(product_test, StateThroughAnUpdate)
{
    auto p = std::make_shared<product_t>(io, "10-zrvbases");
    auto g = gate(*p, "vdb");
    auto s = p->get_state();
    EXPECT_EQ(std::make_tuple(s.id, s.first, s.state, s.second, s.flag),
              std::make_tuple(std::string("10-zrvbases"), uint64_t(1), 'S', uint64_t(1), false));

    std::vector<std::string> calls;
    p->start_update(42, record(calls, "start"));
    ASSERT_TRUE(run_until([&] { return !calls.empty(); }));
    std::vector<char> needed;
    zv::InstallRequest request;
    p->propose_update({}, needed, request);
    EXPECT_EQ(g->proposals, 1);
    p->rollback(true);
    s = p->get_state();
    EXPECT_EQ(s.state, 'F');
    EXPECT_EQ(s.first, 1u);
    EXPECT_TRUE(p->is_failed());

    p->commit();
    s = p->get_state();
    EXPECT_EQ(std::make_tuple(s.first, s.state, s.second), std::make_tuple(uint64_t(42), 'S', uint64_t(42)));
    EXPECT_EQ(lines_with("Notice: Product \"10-zrvbases\" updated to revision 42").size(), 1u);
    EXPECT_EQ(g->commits, 1);
    EXPECT_EQ(lines_with("Notice: Updating product \"10-zrvbases\" to revision: 42").size(), 1u);
}

TEST_F(product_test, SerializedState)
{
    auto bare = std::make_shared<product_t>(io, "10-zrvbases");
    qe::cache::ProductState out;
    bare->serialize(out);
    EXPECT_TRUE(out.IsInitialized());
    EXPECT_EQ(out.components_size(), 0);
    EXPECT_EQ(out.revision(), 1u);

    auto p = std::make_shared<product_t>(io, "20-zrvunix");
    auto zvs = gate(*p, "zvs"), other = gate(*p, "antispam");
    qe::cache::ProductState stored;
    stored.set_name("renamed");
    stored.set_is_failed(true);
    stored.set_revision(12);
    stored.set_need_revision(15);
    stored.add_components()->set_name("unknown");
    auto* c = stored.add_components();
    c->set_name("zvs");
    c->add_file_states();
    p->deserialize(stored);
    EXPECT_EQ(p->name(), "renamed");
    EXPECT_EQ(zvs->deserialized, std::vector<int>{1});
    EXPECT_TRUE(other->deserialized.empty());
    const auto s = p->get_state();
    EXPECT_EQ(std::make_tuple(s.first, s.state, s.second), std::make_tuple(uint64_t(12), 'F', uint64_t(15)));
    EXPECT_EQ(lines_with("Debug: Deserializing product \"20-zrvunix\" state").size(), 1u);

    qe::cache::ProductState again;
    p->serialize(again);
    EXPECT_EQ(again.components_size(), 2);
    EXPECT_EQ(again.components(1).name(), "antispam");
    p->reset_revision();
    EXPECT_FALSE(p->is_failed());
    EXPECT_EQ(p->need_revision(), 100u);
}

}  // namespace
