// The text protocol layer over a stand-in transformation layer, and the
// handler dispatch of application layers stacked on it: numbering, the
// framing log, errors and the stopped state, command injection, handlers
// passed up through the layers, unknown names and disconnection mid-body.
#include "proto/text/text_protocol_layer.hpp"

#include <gtest/gtest.h>

#include "fake_transformation.hpp"
#include "log_capture.hpp"
#include "network/queue/requests.hpp"
#include "proto/cmd/app_layer_base.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/text/errors.hpp"
#include "raised.hpp"

using network::proto::text_protocol_layer;
using runtime::lstr_t;

namespace {

std::vector<std::string>& journal()
{
    static std::vector<std::string> lines;
    return lines;
}

// Records what reaches the layer above the text protocol layer.
struct subscriber_t : text_protocol_layer::events_t {
    std::vector<std::string> events;
    void on_disconnected(const std::string& reason) override { events.push_back("disconnected " + reason); }
    void on_violation(const char* reason) override { events.push_back(std::string("violation ") + reason); }
    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(std::string("connected ") + (ok ? "1 " : "0 ") + reason);
    }
};

// An application layer N on Lower, relaying its own events to subscribers.
template <int N, class Lower>
struct layer_t : network::proto::app_layer_base<layer_t<N, Lower>, Lower> {
    struct events_t : network::proto::app_layer_events_t {};
    std::shared_ptr<Lower> below;
    static std::shared_ptr<layer_t> create(std::shared_ptr<Lower> lower)
    {
        auto layer = std::make_shared<layer_t>();
        layer->below = lower;
        layer->connect_to_lower(*lower);
        return layer;
    }
    void subscribe(std::weak_ptr<events_t>) {}
    void on_error(const char* reason) { this->lower()->on_error(reason); }
};

using layer1_t = layer_t<1, text_protocol_layer>;
using layer2_t = layer_t<2, layer1_t>;
using layer3_t = layer_t<3, layer2_t>;

// Journals every step of the command it handles.
template <class Layer>
struct recording_handler_t : network::proto::cmd::handler::base_impl {
    explicit recording_handler_t(Layer*) {}
    bool wants_body_descriptor() override { return true; }
    void execute() override
    {
        journal().push_back("exec " + std::to_string(seq()) + " <" + params().to_string() + "> [" +
                            std::string(body().begin(), body().end()) + "]");
    }
    ~recording_handler_t() override { journal().push_back("gone"); }
};

// Injects "PING" (and tries once more from inside the injected command).
struct offline_handler_t : network::proto::cmd::handler::base_impl {
    explicit offline_handler_t(layer1_t* layer) : layer_(layer) {}
    void execute() override
    {
        journal().push_back("offline");
        layer_->lower()->inject_cmd("PING " + params().to_string());
    }
    layer1_t* layer_;
};
struct ping_handler_t : network::proto::cmd::handler::base_impl {
    explicit ping_handler_t(layer1_t* layer) : layer_(layer) {}
    void execute() override
    {
        journal().push_back("ping " + std::to_string(seq()) + " <" + params().to_string() + ">");
        if (params() == lstr_t("again"))
            journal().push_back(raised([&] { layer_->lower()->inject_cmd("PING"); }));
    }
    layer1_t* layer_;
};

const layer1_t::registrar_t reg1_ping("PING", &layer1_t::make<ping_handler_t>);
const layer1_t::registrar_t reg1_offline("OFFLINE", &layer1_t::make<offline_handler_t>);
struct noop_handler_t : network::proto::cmd::handler::base_impl {
    explicit noop_handler_t(layer1_t*) {}
    void execute() override {}
};
const layer1_t::registrar_t reg1_noop("NOOP", &layer1_t::make<noop_handler_t>);
// Stops the parse behind itself, as a command that switches filters on does.
struct switch_handler_t : network::proto::cmd::handler::base_impl {
    explicit switch_handler_t(layer1_t* layer) : layer_(layer) {}
    void execute() override
    {
        journal().push_back("switch");
        layer_->lower()->hold_input();
    }
    layer1_t* layer_;
};
const layer1_t::registrar_t reg1_switch("SWITCH", &layer1_t::make<switch_handler_t>);
const layer1_t::registrar_t reg1_body("BODY1", &layer1_t::make<recording_handler_t<layer1_t>>);
const layer1_t::registrar_t reg1_up(&layer1_t::make<layer1_t::pass_up_handler>);
const layer2_t::registrar_t reg2_up(&layer2_t::make<layer2_t::pass_up_handler>);
const layer3_t::registrar_t reg3_top("TOP", &layer3_t::make<recording_handler_t<layer3_t>>);
// The same name in another layer's registry is allowed.
const layer3_t::registrar_t reg3_ping("PING", &layer3_t::make<recording_handler_t<layer3_t>>);

struct layers_t {
    std::shared_ptr<fake_transformation_t> lower = std::make_shared<fake_transformation_t>();
    std::shared_ptr<text_protocol_layer> text;
    std::shared_ptr<subscriber_t> subscriber = std::make_shared<subscriber_t>();
    std::shared_ptr<layer1_t> l1;
    std::shared_ptr<layer2_t> l2;
    std::shared_ptr<layer3_t> l3;

    explicit layers_t(bool seq)
    {
        journal().clear();
        text = text_protocol_layer::create(lower, {seq});
        text->subscribe(subscriber);
        l1 = layer1_t::create(text);
        l2 = layer2_t::create(l1);
        l3 = layer3_t::create(l2);
    }
};

network::request_queue command(const char* name)
{
    network::proto::cmd::builder_t b{lstr_t(name), false};
    return b.finish();
}

}  // namespace

TEST(TextLayer, NumbersRestartAfterDisconnect)
{
    layers_t s(true);
    s.lower->connected();
    EXPECT_EQ(s.text->async_send(command("PING")), 0u);
    EXPECT_EQ(s.text->async_send(command("NOOP")), 1u);
    s.lower->disconnected("gone");
    s.lower->connected();
    s.text->async_send(command("PING"));
    EXPECT_EQ(s.lower->texts(), (std::vector<std::string>{"0 PING\r\n", "1 NOOP\r\n", "0 PING\r\n"}));
    EXPECT_EQ(s.subscriber->events,
              (std::vector<std::string>{"connected 1 ", "disconnected gone", "connected 1 "}));

    layers_t plain(false);
    EXPECT_EQ(plain.text->async_send(command("PING")), 0u);
    EXPECT_EQ(plain.lower->texts(), std::vector<std::string>{"PING\r\n"});
}

TEST(TextLayer, DirectSendOfEmptyQueue)
{
    layers_t s(true);
    network::request_queue empty;
    EXPECT_EQ(s.text->send(empty), 0u);
    network::request_queue one = command("CRYPT");
    EXPECT_EQ(s.text->send(one), 0u);
    EXPECT_EQ(s.text->async_send(command("PING")), 1u);
    ASSERT_EQ(s.lower->sent.size(), 3u);
    EXPECT_EQ(s.lower->sent[0].how, "handshake");
    EXPECT_EQ(s.lower->sent[0].bytes, "");
    EXPECT_EQ(s.lower->sent[1].bytes, "0 CRYPT\r\n");
}

TEST(TextLayer, FramingLogTagsAndMasks)
{
    layers_t s(true);
    log_capture capture("TextProtocol:TRACE3");
    s.text->async_send(command("PING"));
    s.text->async_send(network::impl::make_request_from_cloned_data("HALF\rX"));
    s.text->async_send(network::impl::make_request_from_cloned_data("NOEND"));
    network::proto::cmd::builder_t body{lstr_t("DATA"), true};
    body.set_body(std::string("secret\r\nbody"));
    s.text->async_send(body.finish());
    s.text->async_send(network::impl::make_request_from_cloned_data("PROXYLOGIN user password\r\n"));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "tcp://127.0.0.1:2193: snd <0 PING>",
                                   "tcp://127.0.0.1:2193: snd/NOLF <1 HALF>",
                                   "tcp://127.0.0.1:2193: snd/NOCRLF <2 NOEND>",
                                   "tcp://127.0.0.1:2193: snd <3 DATA T12>",
                                   "tcp://127.0.0.1:2193: snd <4 PROXYLOGIN ***>",
                               }));
}

TEST(TextLayer, ReceivedSequenceAndViolation)
{
    layers_t s(true);
    s.lower->receive("0 PING a\r\n", 3);
    for (int i = 1; i < 10; ++i)
        s.lower->receive(std::to_string(i) + " NOOP\r\n");
    s.lower->receive("1", 3);
    s.lower->receive("0 PING b\r\n", 1);
    EXPECT_EQ(journal(), (std::vector<std::string>{"ping 0 <a>", "ping 10 <b>"}));
    layers_t bad(true);
    bad.lower->receive("0 PING\r\n1 PING\r\n2 PING\r\n");
    EXPECT_THROW(bad.lower->receive("5 NOOP\r\n"), network::proto::exceptions_namespace::internal_parser_violation::shell);
    ASSERT_EQ(bad.subscriber->events.size(), 1u);
    EXPECT_EQ(bad.subscriber->events[0].rfind("violation invalid sequence number 5, must be 3", 0), 0u);
    EXPECT_TRUE(bad.text->stopped());
    journal().clear();
    bad.lower->receive("3 PING\r\n");
    EXPECT_TRUE(journal().empty()) << "data after an error is dropped";
    bad.lower->disconnected();
    bad.lower->receive("0 PING\r\n");
    EXPECT_EQ(journal(), std::vector<std::string>{"ping 0 <>"});
}

// Bytes behind a command that holds the input stay in the delivered data,
// for the layer below to put through its new filters; a hold set outside a
// delivery stops nothing.
TEST(TextLayer, HeldInputLeavesTheBytesBehindTheCommand)
{
    layers_t s(true);
    network::request_queue q = network::impl::make_request_from_cloned_data("0 SWITCH\r\n1 PI");
    q.append(network::impl::make_request_from_cloned_data("NG x\r\n"));
    s.text->on_recv(q);
    EXPECT_EQ(journal(), std::vector<std::string>{"switch"});
    std::string left;
    q.copy_to(left);
    EXPECT_EQ(left, "1 PING x\r\n");
    s.text->on_recv(q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(journal(), (std::vector<std::string>{"switch", "ping 1 <x>"}));
    s.text->hold_input();
    s.lower->receive("2 NOOP\r\n3 PING y\r\n");
    EXPECT_EQ(journal().back(), "ping 3 <y>");
}

// The names a peer sends are quoted escaped and cut: they cannot forge lines.
TEST(TextLayer, HandlerErrorsBecomeViolations)
{
    struct row_t {
        std::string received;
        std::string violation;
    };
    const row_t rows[] = {
        {"SCANX a\r\n", "violation unknown command \"SCANX\""},
        {"SC\x1b[2JAN\nX\xff a\r\n", "violation unknown command \"SC\\x1B[2JAN\\x0AX\\xFF\""},
        {std::string(300, 'N') + "\r\n", "violation unknown command \"" + std::string(256, 'N') + "...\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.violation);
        layers_t s(false);
        log_capture capture("TextProtocol:ERROR");
        s.lower->receive(row.received);
        EXPECT_EQ(s.subscriber->events, std::vector<std::string>{row.violation});
        EXPECT_TRUE(s.text->stopped());
    }
}

TEST(Registries, TopLayerCommandPassesTwoLayers)
{
    layers_t s(true);
    s.lower->receive("0 TOP T4 x%Sy z\r\nbody\r\n", 5);
    EXPECT_EQ(journal(), (std::vector<std::string>{"exec 0 <x%Sy z> [body]", "gone"}));
    EXPECT_EQ(s.l1->handlers_in_progress() + s.l2->handlers_in_progress() + s.l3->handlers_in_progress(), 0u);
    // The lowest layer that knows a name handles it.
    journal().clear();
    s.lower->receive("1 PING\r\n");
    EXPECT_EQ(journal(), std::vector<std::string>{"ping 1 <>"});
}

TEST(Registries, DisconnectMidBodyDestroysHandler)
{
    layers_t s(false);
    s.lower->receive("BODY1 T10\r\nabc");
    EXPECT_EQ(s.l1->handlers_in_progress(), 1u);
    s.lower->disconnected();
    EXPECT_EQ(s.l1->handlers_in_progress(), 0u);
    EXPECT_EQ(journal(), std::vector<std::string>{"gone"});
}

TEST(Registries, DuplicateNameStopsTheProgram)
{
    EXPECT_DEATH([]() noexcept { layer1_t::register_handler("PING", &layer1_t::make<ping_handler_t>); }(),
                 "get_handler_ctors\\(\\).emplace\\( lstr_t\\( name \\), ctor \\).second");
    EXPECT_DEATH([]() noexcept { layer1_t::register_unknown_handler(&layer1_t::make<ping_handler_t>); }(),
                 "!unknown_handler_ctor\\(\\)");
}

TEST(Injection, DeliversWithoutTouchingTheCounter)
{
    layers_t s(true);
    s.lower->receive("0 PING\r\n1 OFFLINE x\r\n");
    EXPECT_EQ(journal(), (std::vector<std::string>{"ping 0 <>", "offline", "ping 1 <x>"}));
    journal().clear();
    s.lower->receive("2 PING\r\n");
    EXPECT_EQ(journal(), std::vector<std::string>{"ping 2 <>"}) << "the incoming counter was not advanced";
    journal().clear();
    s.lower->receive("3 OFFLINE again\r\n");
    EXPECT_EQ(journal(), (std::vector<std::string>{"offline", "ping 3 <again>",
                                                   "command injection from inside an injected command refused"}));
    EXPECT_FALSE(s.text->stopped());
    s.text->inject_cmd("PING direct");
    EXPECT_EQ(journal().back(), "ping 3 <direct>");
}
